"""lumo-cap status and logout, where config and queue live, and which base URL is used."""
import json
import os
import subprocess
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import BUILD_DIR, CAP, TempDir, base_env, run_cap


def default_base_url():
    """The build's LUMO_DEFAULT_BASE_URL setting."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("LUMO_DEFAULT_BASE_URL:"):
                return line.split("=", 1)[1].strip().rstrip("/")
    raise AssertionError("LUMO_DEFAULT_BASE_URL is not in the CMake cache")


def text(b):
    return b.decode("utf-8")


def write(path, data=b""):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


class StatusTest(PairedHomeCase):
    """One paired home shared by the tests; each test works on its own copy."""

    PREFIX = "lumo-paired-"

    def status(self, env=None):
        r = run_cap(["status"], env=env or self.env)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, b"")
        return text(r.stdout)

    def test_status_prints_account_plan_and_queue(self):
        self.svc.set_plan(code="empresa", max_minutes_month=3000, video=True)
        # Two meetings: pending blocks and frames count, everything else in the folder does not.
        m1 = os.path.join(self.lumo, "queue", "m1")
        write(os.path.join(m1, "meeting.json"), b"{}")
        write(os.path.join(m1, "system", "000001.ogg"), b"x" * 1048576)
        write(os.path.join(m1, "mic", "+2.wav"), b"x" * 524288)
        write(os.path.join(m1, "video", "0003.mp4"), b"x" * 10)
        write(os.path.join(m1, "frames", "00060000.jpg"), b"x" * 10)
        for ignored in ("system/000001.json", "system/000004.part", "system/12a.ogg", "system/000005.OGG",
                        "system/000006.recusado", "enviados/system/000007.ogg", "frames/00001000.png"):
            write(os.path.join(m1, ignored), b"x" * 1000)
        write(os.path.join(self.lumo, "queue", "m2", "meeting.json"), b"{}")
        write(os.path.join(self.lumo, "queue", "sem-meeting", "system", "000001.ogg"), b"x" * 1000)

        devices = self.svc.devices()
        self.assertEqual(self.status(), (
            f"servidor:     {self.svc.url}\n"
            "organização:  Brivan Demo\n"
            "usuário:      Ana Souza <ana@example.com>\n"
            f"dispositivo:  SALA-01 ({devices[0]['id']})\n"
            "plano:        empresa · 3000 min/mês · vídeo sim\n"
            "fila local: 2 reunião(ões), 4 arquivo(s) pendente(s), 1,5 MB\n"))

    def test_status_with_odd_answers(self):
        cases = [
            ("200 without JSON", {"status": 200, "body": "ok", "content_type": "text/plain"},
             f"servidor:     {self.svc.url}\norganização:  ?\nusuário:      ? <?>\ndispositivo:  ? (?)\n"
             "plano:        ? · null min/mês · vídeo não\n"),
            ("members of other types", {"status": 200, "json_body": {
                "org": {"name": 7}, "user": {"name": "Ana", "email": None}, "device": "x",
                "plan": {"code": "pro", "max_minutes_month": "ilimitado", "video": "true"}}},
             f"servidor:     {self.svc.url}\norganização:  ?\nusuário:      Ana <?>\ndispositivo:  ? (?)\n"
             "plano:        pro · \"ilimitado\" min/mês · vídeo não\n"),
            ("503 page", {"status": 503, "body": "<html>" + "x" * 300, "content_type": "text/html"},
             f"servidor {self.svc.url} indisponível: HTTP 503 <html>{'x' * 194}\n"),
            ("error message", {"status": 500, "json_body": {"error": {"message": "banco fora do ar"}}},
             f"servidor {self.svc.url} indisponível: banco fora do ar\n"),
        ]
        for name, fault, expected in cases:
            with self.subTest(name):
                self.svc.fault(path_prefix="/api/device/me", **fault)
                self.assertEqual(self.status(),
                                 expected + "fila local: 0 reunião(ões), 0 arquivo(s) pendente(s), 0,0 MB\n")
                self.assertTrue(os.path.exists(self.config))

    def test_unreachable_service_on_status(self):
        out = self.status(self.svc.env(self.home.path, LUMO_URL="http://127.0.0.1:9"))
        self.assertRegex(out, r"^servidor http://127.0.0.1:9 indisponível: .+\nfila local: 0 reunião")

    def test_revoked_token_deletes_the_config(self):
        self.svc.fault(status=401, path_prefix="/api/device/me")
        self.assertEqual(self.status(), "o token deste dispositivo foi revogado; rode lumo-cap login\n"
                                        "fila local: 0 reunião(ões), 0 arquivo(s) pendente(s), 0,0 MB\n")
        self.assertFalse(os.path.exists(self.config))
        self.assertTrue(self.status().startswith("sem login (lumo-cap login para conectar)\n"))

    def test_logout_twice(self):
        first = run_cap(["logout"], env=self.env)
        second = run_cap(["logout"], env=self.env)
        self.assertEqual((first.returncode, text(first.stdout)), (0, "desconectado: token apagado deste computador "
                         "(revogue o dispositivo no painel se não for usá-lo mais)\n"))
        self.assertEqual((second.returncode, text(second.stdout)), (0, "não havia login neste computador\n"))
        self.assertFalse(os.path.exists(self.config))
        self.assertEqual([q["path"] for q in self.svc.requests() if q["path"].startswith("/api/device")], [])

    def test_token_sealed_under_another_key_reads_as_not_logged_in(self):
        other = TempDir("lumo-other-user-")
        self.addCleanup(other.cleanup)
        env = self.svc.env(other.path, LUMO_HOME=self.lumo)  # same config.json, another user's key
        self.assertEqual(self.status(env), "sem login (lumo-cap login para conectar)\n"
                                           "fila local: 0 reunião(ões), 0 arquivo(s) pendente(s), 0,0 MB\n"
                                           f"fila em {self.lumo}/queue\n")
        self.assertTrue(self.status().startswith("servidor:"))

    def test_damaged_config_reads_as_not_logged_in(self):
        with open(self.config, encoding="utf-8") as f:
            good = json.load(f)
        token = good["token_dpapi"]
        flipped = token[:-2] + ("00" if token[-2:] != "00" else "01")
        cases = {
            "not JSON": "{",
            "token missing": json.dumps({"base_url": self.svc.url}),
            "token not a string": json.dumps({**good, "token_dpapi": 12}),
            "odd length": json.dumps({**good, "token_dpapi": token[:-1]}),
            "not hex": json.dumps({**good, "token_dpapi": "zz" + token[2:]}),
            "altered byte": json.dumps({**good, "token_dpapi": flipped}),
        }
        for name, content in cases.items():
            with self.subTest(name):
                write(self.config, content.encode())
                self.assertTrue(self.status().startswith("sem login (lumo-cap login para conectar)\n"))
        with self.subTest("uppercase hex loads"):
            write(self.config, json.dumps({**good, "token_dpapi": token.upper()}).encode())
            self.assertTrue(self.status().startswith("servidor:"))
        with self.subTest("no base_url: the built-in default"):
            del good["base_url"]
            write(self.config, json.dumps(good).encode())
            # A dead proxy on loopback keeps the request off the network and proves it was tried.
            proxy = "http://127.0.0.1:9"
            out = self.status(self.svc.env(self.home.path, LUMO_URL=None, HTTPS_PROXY=proxy, https_proxy=proxy,
                                           ALL_PROXY=proxy, NO_PROXY="", no_proxy=""))
            self.assertTrue(out.startswith(f"servidor {default_base_url()} indisponível: "), out)

    def test_base_url_choice(self):
        with open(self.config, encoding="utf-8") as f:
            config = json.load(f)
        config["base_url"] = self.svc.url + "//"
        write(self.config, json.dumps(config).encode())
        cases = [
            ("LUMO_URL with trailing slashes", self.svc.url + "///", self.svc.url),
            ("empty LUMO_URL: the stored base_url", "", self.svc.url),
            ("no LUMO_URL: the stored base_url", None, self.svc.url),
        ]
        for name, lumo_url, shown in cases:
            with self.subTest(name):
                out = self.status(self.svc.env(self.home.path, LUMO_URL=lumo_url))
                self.assertTrue(out.startswith(f"servidor:     {shown}\n"), out)
        with self.subTest("LUMO_URL of slashes only"):
            out = self.status(self.svc.env(self.home.path, LUMO_URL="///"))
            self.assertTrue(out.startswith("servidor  indisponível: "), out)


class LayoutTest(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir("lumo-layout-")
        self.addCleanup(self.tmp.cleanup)

    def run_status(self, cwd=None, **env):
        r = subprocess.run([CAP, "status"], env=base_env(HOME=self.tmp.path, **env), cwd=cwd or self.tmp.path,
                           capture_output=True, timeout=30)
        self.assertEqual(r.returncode, 0)
        return text(r.stdout)

    def test_queue_folder_from_the_environment(self):
        t = self.tmp.path
        cases = [
            ({"LUMO_HOME": f"{t}/dados", "APPDATA": f"{t}/roam", "LOCALAPPDATA": f"{t}/local"}, f"{t}/dados/queue"),
            ({"APPDATA": f"{t}/roam", "LOCALAPPDATA": f"{t}/local"}, f"{t}/local/Lumo/queue"),
            ({}, "./Lumo/queue"),
        ]
        for env, queue in cases:
            with self.subTest(env=env):
                self.assertTrue(self.run_status(**env).endswith(f"fila em {queue}\n"))

    def test_config_folder_from_the_environment(self):
        t = self.tmp.path
        # A config.json that cannot be used is still deleted by logout, which shows where it was looked for.
        cases = [
            ({"LUMO_HOME": f"{t}/dados", "APPDATA": f"{t}/roam"}, f"{t}/dados/config.json"),
            ({"APPDATA": f"{t}/roam"}, f"{t}/roam/Lumo/config.json"),
            ({}, f"{t}/Lumo/config.json"),
        ]
        for env, config in cases:
            with self.subTest(env=env):
                write(config, b"{}")
                r = subprocess.run([CAP, "logout"], env=base_env(HOME=t, **env), cwd=t, capture_output=True, timeout=30)
                self.assertEqual(text(r.stdout)[:13], "desconectado:")
                self.assertFalse(os.path.exists(config))


if __name__ == "__main__":
    unittest.main()
