"""lumo-cap against a hostile service and a damaged queue: header injection, deeply nested JSON,
oversized answers, links in the queue, control characters meant for the terminal, and the
upper-case proxy variable. Every case ends with a clear message, no crash, bounded memory, and
nothing sent, moved or deleted that should not be."""
import json
import os
import shutil
import subprocess
import threading
import unittest
import zlib

from hostile_service import HostileService, foreign_headers, nested_json, run_measured
from lumo_e2e import CAP, TempDir, base_env, run_cap, wait_until
from queue_folders import MeetingFolder, record

DEEP = 100_000
# The engine's own accounting of its peak resident memory must stay under this; a sanitizer
# build carries shadow memory and a quarantine, so it gets room for those (and still catches
# the gigabytes an unbounded answer took).
RSS_LIMIT_MIB = 512 if os.environ.get("LUMO_E2E_SANITIZED") == "1" else 64
PROXY_VARS = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")
GOOD_TOKEN = "tok-bom-123"
APPROVED = {"status": "approved", "device_id": "dev-1", "device_name": "SALA-01", "org": {"name": "Org"},
            "user": {"name": "Ana"}}


def text(b):
    return b.decode("utf-8", errors="replace")


def engine_env(svc_url, home, **extra):
    env = base_env(LUMO_URL=svc_url, LUMO_HOME=home, HOME=home, COMPUTERNAME="SALA-01")
    for name in PROXY_VARS:
        env.pop(name, None)
        env.pop(name.upper(), None)
    env.update({k: str(v) for k, v in extra.items() if v is not None})
    return env


def script_pairing(svc, token=GOOD_TOKEN, code="ABC123", verify_url=None):
    svc.answer("POST", "/api/pair/start", body={"code": code, "pair_id": "p1", "poll_secret": "s1",
                                                "verify_url": verify_url or svc.url + "/pair"})
    svc.answer("POST", "/api/pair/poll", body=dict(APPROVED, device_token=token))


def script_upload(svc, url="http://127.0.0.1/m/m1"):
    svc.answer("POST", "/api/meetings", body={"meeting_id": "m1", "url": url})
    svc.answer("POST", "/api/meetings/m1/finish", body={})
    for track in ("system", "mic", "video"):
        for n in range(1, 6):
            svc.answer("PUT", f"/api/meetings/m1/chunks/{track}/{n}", body={})


_SHARED = {}


def setUpModule():
    # One pairing for the whole file (each takes a 3 s poll wait).
    shared = TempDir("lumo-hostile-")
    with HostileService() as svc:
        script_pairing(svc)
        r = run_cap(["login"], env=engine_env(svc.url, shared.path))
    assert r.returncode == 0, r.stderr
    with open(shared.join("config.json"), encoding="utf-8") as f:
        _SHARED.update(folder=shared, config_text=f.read())


def tearDownModule():
    if "folder" in _SHARED:
        _SHARED["folder"].cleanup()


class HostileCase(unittest.TestCase):
    """One logged-in home shared by the file (its HOME holds the data-protection key); each test
    gets its own LUMO_HOME with a copy of that config.json and its own scripted service."""

    @property
    def shared(self):
        return _SHARED["folder"]

    @property
    def config_text(self):
        return _SHARED["config_text"]

    def setUp(self):
        self.tmp = TempDir("lumo-hostile-case-")
        self.home = self.tmp.join("home")
        os.makedirs(self.home)
        self.queue = os.path.join(self.home, "queue")
        os.makedirs(self.queue)
        self.svc = HostileService()

    def tearDown(self):
        self.svc.stop()
        self.tmp.cleanup()

    def logged_in(self):
        with open(os.path.join(self.home, "config.json"), "w", encoding="utf-8") as f:
            f.write(self.config_text)

    def env(self, **extra):
        # HOME stays the class's, where the key that sealed the stored token lives.
        return engine_env(self.svc.url, self.home, **dict({"HOME": self.shared.path}, **extra))

    def run_engine(self, args, env=None, timeout=60.0, name="run"):
        folder = self.tmp.join(name)
        os.makedirs(folder, exist_ok=True)
        r = run_measured([CAP, *args], env or self.env(), folder, timeout=timeout)
        self.assertGreaterEqual(r.returncode, 0, f"{args} died of signal {-r.returncode}: {text(r.stderr)}")
        self.assertLess(r.peak_mib, RSS_LIMIT_MIB, f"{args}: peak resident memory {r.peak_mib:.1f} MiB")
        return r


class HeaderInjectionTest(HostileCase):
    def test_login_refuses_a_token_with_control_bytes_and_stores_nothing(self):
        tokens = {"crlf": "tok\r\nX-Injected: yes", "lf": "tok\nX-Injected: yes", "nul": "tok\x00X-Injected: yes",
                  "esc": "tok\x1b[2J", "del": "tok\x7f", "tab": "tok\tX"}
        runs = {}
        for name, token in tokens.items():
            svc = HostileService()
            script_pairing(svc, token=token)
            home = self.tmp.join(name)
            os.makedirs(home)
            env = engine_env(svc.url, home, HOME=self.shared.path)
            proc = subprocess.Popen([CAP, "login"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            runs[name] = (svc, home, env, proc)
        try:
            for name, (svc, home, env, proc) in runs.items():
                with self.subTest(token=name):
                    out, err = proc.communicate(timeout=30)
                    self.assertEqual(proc.returncode, 1, text(err))
                    self.assertTrue(text(err).endswith(
                        "Error: o servidor enviou um device_token inválido (caracteres de controle); nada foi gravado\n"),
                        text(err))
                    self.assertFalse(os.path.exists(os.path.join(home, "config.json")))
                    st = run_cap(["status"], env=env)
                    self.assertTrue(text(st.stdout).startswith("sem login (lumo-cap login para conectar)\n"))
                    self.assertEqual(foreign_headers(svc.requests()), [])
        finally:
            for svc, _, _, proc in runs.values():
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                svc.stop()

    def test_side_file_values_with_control_bytes_never_become_headers(self):
        self.logged_in()
        script_upload(self.svc, url="http://127.0.0.1/m/\x1b[2Jm1\x07")
        folder = MeetingFolder(self.queue, "meet-1", record("c-1"))
        bad = ["audio/ogg\r\nX-Injected: yes", "audio/ogg\nX-Injected: yes", "audio/ogg\u0000X", "audio/ogg\u001b[31m"]
        for n, content_type in enumerate(bad, start=1):
            folder.block("system", n)
            with open(folder.join("system", f"{n:06}.json"), "w") as f:
                json.dump({"content_type": content_type, "duration_ms": 30000, "start_ms": (n - 1) * 30000}, f)
        r = self.run_engine(["flush"])
        self.assertEqual(r.returncode, 0, text(r.stderr))
        puts = [q for q in self.svc.requests() if q["method"] == "PUT"]
        self.assertEqual([q["path"] for q in puts], [f"/api/meetings/m1/chunks/system/{n}" for n in range(1, 5)])
        for q in puts:
            # Damaged side file: the type comes from the extension, the numbers are left empty.
            self.assertIn(("Content-Type", "audio/ogg; codecs=opus"), q["headers"])
            self.assertIn(("X-Lumo-Start-Ms", ""), q["headers"])
        self.assertEqual(foreign_headers(self.svc.requests()), [])
        # The meeting's address from the service reaches the terminal escaped.
        self.assertIn("reunião enviada: http://127.0.0.1/m/\\x1B[2Jm1\\x07\n", text(r.stdout))


class DeepJsonTest(HostileCase):
    def test_deeply_nested_answers_are_invalid_json_not_a_crash(self):
        # The deep value sits where the engine copies or writes it: a member it passes on, a
        # record member it saves, a plan it prints.
        cases = [
            ("pairing start", "POST", "/api/pair/start", ["login"], 1, "Error: resposta sem code\n", False,
             nested_json(DEEP, {"code": "ABC123", "poll_secret": "s"}, "pair_id")),
            ("device/me", "GET", "/api/device/me", ["status"], 0, "organização:  ?\n", True,
             nested_json(DEEP, {"org": {"name": "Org"}}, "plan")),
            ("create", "POST", "/api/meetings", ["flush"], 1, "envio falhou: resposta sem meeting_id", True,
             nested_json(DEEP, {"meeting_id": "m1"}, "url")),
            ("finish", "POST", "/api/meetings/m9/finish", ["flush"], 0, "reunião enviada\n", True,
             nested_json(DEEP, {}, "missing")),
            ("top level", "POST", "/api/pair/start", ["login"], 1, "Error: resposta sem code\n", False,
             nested_json(DEEP)),
        ]
        for name, method, path, args, code, message, login, deep in cases:
            with self.subTest(answer=name):
                self.svc.answer(method, path, body=deep)
                if login:
                    self.logged_in()
                shutil.rmtree(self.queue)
                os.makedirs(self.queue)
                if args == ["flush"]:
                    MeetingFolder(self.queue, "meet-1", record("c-1", meeting_id="m9" if name == "finish" else None))
                r = self.run_engine(args, name=name)
                self.assertEqual(r.returncode, code, text(r.stderr))
                self.assertIn(message, text(r.stdout + r.stderr))

    def test_an_unusable_approval_ends_login_at_once_and_stores_nothing(self):
        # Each of these would come back the same on every poll: waiting cannot make it usable.
        approved = dict(APPROVED, device_token="t")
        cases = [
            ("200,000-deep member", nested_json(200_000, approved, "org"),
             "Error: o servidor respondeu ao pareamento com um JSON inválido ou aninhado demais; nada foi gravado\n"),
            ("10 MB token", json.dumps(dict(APPROVED, device_token="t" * (10 << 20))).encode(),
             "Error: resposta do pareamento inutilizável: a resposta do servidor passou de 1 MiB; "
             "transferência interrompida; nada foi gravado\n"),
            ("900 kB token", json.dumps(dict(APPROVED, device_token="t" * 900_000)).encode(),
             "Error: o servidor enviou um device_token longo demais (900000 bytes); nada foi gravado\n"),
        ]
        script_pairing(self.svc)
        for name, body, message in cases:
            with self.subTest(answer=name):
                # The last answer repeats: the old engine polled it until killed.
                self.svc.answer("POST", "/api/pair/poll", body=body)
                before = len(self.svc.requests())
                r = self.run_engine(["login"], timeout=30, name=name.replace(" ", "-"))
                self.assertEqual(r.returncode, 1, text(r.stderr))
                self.assertTrue(text(r.stderr).endswith(message), text(r.stderr))
                polls = [q for q in self.svc.requests()[before:] if q["path"] == "/api/pair/poll"]
                self.assertEqual(len(polls), 1)
                self.assertFalse(os.path.exists(os.path.join(self.home, "config.json")))

    def test_a_deeply_nested_local_meeting_record_is_damaged_and_kept(self):
        self.logged_in()
        script_upload(self.svc)
        for member in ("meta", "create"):
            with self.subTest(member=member):
                shutil.rmtree(self.queue)
                os.makedirs(self.queue)
                folder = MeetingFolder(self.queue, "meet-1", record("c-1"))
                folder.block("mic", 1)
                rec = json.dumps(dict(record("c-1"), **{member: "@DEEP@"}), indent=2, sort_keys=True)
                raw = rec.replace('"@DEEP@"', "[" * DEEP + "]" * DEEP).encode()
                with open(folder.join("meeting.json"), "wb") as f:
                    f.write(raw)
                before = len(self.svc.requests())
                r = self.run_engine(["flush"], name=member)
                self.assertIn(r.returncode, (0, 1), text(r.stderr))
                self.assertIn("meeting.json", text(r.stderr))
                self.assertIn("parse error", text(r.stderr))
                # Nothing was created on the service and nothing in the folder was lost.
                self.assertEqual(self.svc.requests()[before:], [])
                with open(folder.join("meeting.json"), "rb") as f:
                    self.assertEqual(f.read(), raw)
                self.assertTrue(os.path.exists(folder.join("mic", "000001.ogg")))


_BOMB = None


def gzip_bomb():
    """About 1 MB of gzip that inflates to 1 GiB of zeros (made once per run)."""
    global _BOMB
    if _BOMB is None:
        z = zlib.compressobj(9, zlib.DEFLATED, 31)
        zeros = bytes(1 << 20)
        parts = [z.compress(zeros) for _ in range(1024)]
        parts.append(z.flush())
        _BOMB = b"".join(parts)
    return _BOMB


class OversizedAnswerTest(HostileCase):
    def test_a_gzip_bomb_and_a_huge_body_are_cut_off_with_a_clear_message(self):
        too_large = "a resposta do servidor passou de 1 MiB; transferência interrompida"
        bomb = gzip_bomb()
        self.assertLess(len(bomb), 2 << 20)
        cases = [
            ("gzip bomb at pairing", "POST", "/api/pair/start", ["login"],
             dict(body=bomb, headers={"Content-Encoding": "gzip"}), 1,
             f"Error: não consegui falar com {self.svc.url}: {too_large}\n"),
            ("100 MB at pairing", "POST", "/api/pair/start", ["login"], dict(stream=(bytes(1 << 20), 100)), 1,
             f"Error: não consegui falar com {self.svc.url}: {too_large}\n"),
            ("gzip bomb at status", "GET", "/api/device/me", ["status"],
             dict(body=bomb, headers={"Content-Encoding": "gzip"}), 0,
             f"servidor {self.svc.url} indisponível: {too_large}\n"),
            ("100 MB error page at status", "GET", "/api/device/me", ["status"],
             dict(status=503, stream=(b"<p>" * 350_000, 100)), 0,
             f"servidor {self.svc.url} indisponível: {too_large}\n"),
        ]
        self.logged_in()
        for name, method, path, args, answer, code, message in cases:
            with self.subTest(case=name):
                self.svc.answer(method, path, **answer)
                r = self.run_engine(args, name=name.replace(" ", "-"))
                self.assertEqual(r.returncode, code, text(r.stderr))
                self.assertIn(message, text(r.stdout + r.stderr))


class QueueLinksTest(HostileCase):
    def test_links_in_the_queue_are_not_followed_and_nothing_outside_is_touched(self):
        self.logged_in()
        script_upload(self.svc)
        outside = self.tmp.join("outside")
        os.makedirs(os.path.join(outside, "frames"))
        os.makedirs(os.path.join(outside, "sent"))
        secret = b"SEGREDO-DE-FORA " * 64
        with open(os.path.join(outside, "secret.ogg"), "wb") as f:
            f.write(secret)
        with open(os.path.join(outside, "frames", "00001000.jpg"), "wb") as f:
            f.write(b"\xff\xd8FOTO-DE-FORA\xff\xd9")
        with open(os.path.join(outside, "frames", "00001000.json"), "w") as f:
            f.write('{"changed":1,"h":1,"w":1}')
        # A whole meeting folder elsewhere, linked into the queue.
        elsewhere = MeetingFolder(outside, "meeting-elsewhere", record("c-out"))
        elsewhere.block("system", 1)
        with open(elsewhere.join("system", "000001.ogg"), "wb") as f:
            f.write(secret)

        meeting = MeetingFolder(self.queue, "meet-1", record("c-1"))
        real_block = meeting.block("mic", 1)
        meeting.block("system", 2)
        os.remove(meeting.join("system", "000002.ogg"))
        os.symlink(os.path.join(outside, "secret.ogg"), meeting.join("system", "000002.ogg"))
        shutil.rmtree(meeting.join("frames"))
        os.symlink(os.path.join(outside, "frames"), meeting.join("frames"))
        os.symlink(os.path.join(outside, "sent"), meeting.join("enviados"))
        os.symlink(elsewhere.path, os.path.join(self.queue, "meet-link"))

        def snapshot():
            files = {}
            for root, _, names in os.walk(outside):
                for n in names:
                    p = os.path.join(root, n)
                    with open(p, "rb") as f:
                        files[os.path.relpath(p, outside)] = f.read()
            return files

        before = snapshot()
        r = self.run_engine(["flush"])
        err = text(r.stderr)
        self.assertEqual(snapshot(), before, "files outside the queue changed")
        bodies = [q["body"] for q in self.svc.requests()]
        self.assertFalse(any(b"SEGREDO-DE-FORA" in b or b"FOTO-DE-FORA" in b for b in bodies))
        puts = [q["path"] for q in self.svc.requests() if q["method"] == "PUT"]
        self.assertEqual(puts, ["/api/meetings/m1/chunks/mic/1"])
        self.assertIn(real_block, bodies)
        self.assertEqual(len([q for q in self.svc.requests() if q["path"] == "/api/meetings"]), 1)
        self.assertIn("meet-link não é uma pasta comum (link?); ignorada", err)
        self.assertIn("000002.ogg não é um arquivo ou pasta comum (link?); ignorado", err)
        self.assertIn("frames não é um arquivo ou pasta comum (link?); ignorado", err)
        self.assertEqual(r.returncode, 0, err)


class RedirectTest(HostileCase):
    FOREIGN = {"org": {"name": "Org Alheia"}, "user": {"name": "Intrusa", "email": "intrusa@alheia.test"},
               "device": {"id": "dev-x", "name": "ALHEIO"}, "plan": {"code": "plano-alheio", "max_minutes_month": 1}}

    def test_status_follows_no_redirect_to_another_host_and_sends_it_nothing(self):
        self.logged_in()
        with HostileService() as other:
            other.answer("GET", "/api/device/me", body=self.FOREIGN)
            for status in (301, 302, 303, 307, 308):
                with self.subTest(status=status):
                    self.svc.answer("GET", "/api/device/me", status=status,
                                    headers={"Location": other.url + "/api/device/me"})
                    r = self.run_engine(["status"], name=f"to-other-{status}")
                    shown = text(r.stdout + r.stderr)
                    self.assertEqual(r.returncode, 0, shown)
                    self.assertIn(f"servidor {self.svc.url} indisponível: HTTP {status} "
                                  "(redirecionamento para outro servidor recusado: ", shown)
                    for foreign in ("Org Alheia", "Intrusa", "ALHEIO", "plano-alheio"):
                        self.assertNotIn(foreign, shown)
                    self.assertEqual(other.requests(), [])

    def test_status_follows_a_redirect_within_the_service_with_the_token(self):
        self.logged_in()
        self.svc.answer("GET", "/api/device/me", status=302, headers={"Location": "/api/v2/device/me"})
        self.svc.answer("GET", "/api/v2/device/me", body=self.FOREIGN)
        r = self.run_engine(["status"])
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertIn("organização:  Org Alheia\n", text(r.stdout))
        moved = [q for q in self.svc.requests() if q["path"] == "/api/v2/device/me"]
        self.assertEqual(len(moved), 1)
        self.assertIn(("Authorization", f"Bearer {GOOD_TOKEN}"), moved[0]["headers"])


class TerminalTextTest(HostileCase):
    def test_pairing_code_and_error_message_reach_the_terminal_escaped(self):
        self.svc.answer("POST", "/api/pair/start", body={"code": "\x1b[2J\x07AB\rC\nD", "pair_id": "p", "poll_secret": "s",
                                                         "verify_url": "javascript:alert(1)"})
        self.svc.answer("POST", "/api/pair/poll", status=400,
                        body={"error": {"message": "recusado\x1b]0;x\x07\r\nlumo-cap login\u009b31m\x00"}})
        r = self.run_engine(["login"])
        self.assertEqual(r.returncode, 1)
        self.assertEqual(text(r.stdout), "\nCódigo: \\x1B[2J\\x07AB\\rC\\nD\n\nConfirme o código no aplicativo web da sua conta.\n")
        self.assertTrue(text(r.stderr).endswith(
            "Error: pareamento recusado: recusado\\x1B]0;x\\x07\\r\\nlumo-cap login\\u009B31m\\x00\n"), text(r.stderr))
        for raw in (b"\x1b", b"\x07", b"\r", b"\x00", "\u009b".encode()):
            self.assertNotIn(raw, r.stdout + r.stderr)


class ProxyTest(HostileCase):
    def test_upper_case_http_proxy_carries_plain_http_requests_and_no_proxy_still_applies(self):
        self.svc.answer("POST", "/api/pair/start", status=503, body=b"fora")
        r = self.run_engine(["login"], env=self.env(LUMO_URL="http://lumo-upstream.invalid:8123", HTTP_PROXY=self.svc.url))
        self.assertEqual(r.returncode, 1)
        self.assertEqual(text(r.stderr), "Error: não consegui falar com http://lumo-upstream.invalid:8123: HTTP 503 fora\n")
        self.assertEqual([q["target"] for q in self.svc.requests()], ["http://lumo-upstream.invalid:8123/api/pair/start"])

        # A host named in NO_PROXY is reached directly (here: a closed port), never through the proxy.
        r = self.run_engine(["login"], env=self.env(LUMO_URL="http://127.0.0.1:9", HTTP_PROXY=self.svc.url,
                                                     NO_PROXY="127.0.0.1"), name="no-proxy")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(len(self.svc.requests()), 1)


if __name__ == "__main__":
    unittest.main()
