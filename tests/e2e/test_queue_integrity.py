"""The upload queue keeps every file and makes one meeting per recording whatever happens
around flush: redirects from the service, the engine killed between any two steps, two flush
runs at once, a read-only or full disk."""
import http.server
import json
import os
import subprocess
import threading
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import CAP, run_cap
from queue_folders import MeetingFolder, record

CRASH_EXIT = 86  # the engine's exit status at the test hook's crash point


def text(b):
    return b.decode("utf-8")


def header_text(value):
    """A side-file number as the engine writes it in a header."""
    value = float(value)
    return str(int(value)) if value.is_integer() else repr(value)


def recording(queue, client_id, blocks=(("system", 1), ("system", 2), ("mic", 1)), frames=(500, 45000)):
    """An ended recording not yet created on the service; returns the folder and what the
    service must end up holding: {("chunk", track, n) | ("frame", ms): (bytes, headers)}."""
    folder = MeetingFolder(queue, client_id, record(client_id))
    want = {}
    for track, n in blocks:
        data = folder.block(track, n, speech_ratio=0.25 + n / 100)
        want[("chunk", track, n)] = (len(data), {"start_ms": header_text((n - 1) * 30000), "duration_ms": "30000",
                                                 "speech_ratio": header_text(0.25 + n / 100)})
    for ms in frames:
        data = folder.frame(ms, w=1280 + ms % 7, h=720, changed=0.5)
        want[("frame", ms)] = (len(data), {"w": str(1280 + ms % 7), "h": "720", "changed": "0.5"})
    return folder, want


class QueueServiceCase(PairedHomeCase):
    PREFIX = "lumo-integrity-"

    def meetings_of(self, client_id):
        return [m for m in self.svc.meetings() if m["create"].get("client_meeting_id") == client_id]

    def assert_one_complete_meeting(self, client_id, want):
        found = self.meetings_of(client_id)
        self.assertEqual(len(found), 1, f"meetings for {client_id}: {[m['meeting_id'] for m in found]}")
        m = found[0]
        self.assertGreaterEqual(m["finish_count"], 1)
        got = {}
        for track, blocks in m["chunks"].items():
            for n, c in blocks.items():
                got[("chunk", track, int(n))] = (c["bytes"], {k: c[k] for k in ("start_ms", "duration_ms",
                                                                               "speech_ratio")})
        for ms, f in m["frames"].items():
            got[("frame", int(ms))] = (f["bytes"], {k: f[k] for k in ("w", "h", "changed")})
        self.assertEqual(got, want)
        return m


class _ScriptedHandler(http.server.BaseHTTPRequestHandler):
    """Answers the first request to each scripted path with a redirect to /alvo<path>; every
    other request is accepted. Every request is logged with the size of its body."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        srv = self.server
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        with srv.lock:
            code = srv.redirects.pop(self.path, None)
            entry = {"method": self.command, "path": self.path, "bytes": len(body),
                     "content_length": self.headers.get("Content-Length"), "status": code or 200}
            srv.log.append(entry)
        if code:
            self.send_response(code)
            self.send_header("Location", "/alvo" + self.path)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        path = self.path[len("/alvo"):] if self.path.startswith("/alvo") else self.path
        answer = {"ok": True}
        if self.command == "POST" and path == "/api/meetings":
            answer = {"meeting_id": "mtg-r", "url": "http://127.0.0.1/app/#mtg-r"}
        data = json.dumps(answer).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST = do_PUT = _serve


class RedirectTest(QueueServiceCase):
    def setUp(self):
        super().setUp()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _ScriptedHandler)
        self.server.lock = threading.Lock()
        self.server.log = []
        self.server.redirects = {}
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.env["LUMO_URL"] = "http://127.0.0.1:%d" % self.server.server_address[1]

    def test_upload_is_sent_whole_after_a_redirect_or_kept_never_counted_empty(self):
        folder = MeetingFolder(self.queue, "c-redir", record("c-redir"))
        sizes = {}
        for n in (1, 2, 3, 4):
            sizes[f"/api/meetings/mtg-r/chunks/system/{n}"] = len(folder.block("system", n))
        for ms in (10, 40000, 70000, 100000):
            sizes[f"/api/meetings/mtg-r/frames/{ms}"] = len(folder.frame(ms))
        codes = (301, 302, 303, 307)
        for i, n in enumerate((1, 2, 3, 4)):
            self.server.redirects[f"/api/meetings/mtg-r/chunks/system/{n}"] = codes[i]
        for i, ms in enumerate((10, 40000, 70000, 100000)):
            self.server.redirects[f"/api/meetings/mtg-r/frames/{ms}"] = codes[i]
        # The create and the finish are redirected too: a 303 and a 307.
        self.server.redirects["/api/meetings"] = 303
        self.server.redirects["/api/meetings/mtg-r/finish"] = 307

        r = run_cap(["flush"], env=self.env, timeout=60)
        err = text(r.stderr)
        self.assertEqual(r.returncode, 0, err)
        self.assertFalse(os.path.exists(folder.path))
        for code in (301, 302, 303):
            self.assertIn(f"envio: HTTP {code} (redirecionamento que repetiria o pedido sem o corpo); "
                          "nova tentativa em 1 s\n", err)
        log = self.server.log
        # Nothing went to where a 301, 302 or 303 pointed: only 307s were followed.
        followed = {e["path"][len("/alvo"):] for e in log if e["path"].startswith("/alvo")}
        self.assertEqual(followed, {"/api/meetings/mtg-r/chunks/system/4", "/api/meetings/mtg-r/frames/100000",
                                    "/api/meetings/mtg-r/finish"})
        # Every upload the service accepted carried the whole file, and each file was accepted once.
        accepted = {}
        for e in log:
            path = e["path"][len("/alvo"):] if e["path"].startswith("/alvo") else e["path"]
            if e["method"] == "PUT" and e["status"] == 200:
                self.assertEqual(e["bytes"], sizes[path], e)
                accepted[path] = accepted.get(path, 0) + 1
        self.assertEqual(accepted, {p: 1 for p in sizes})
        finish = [e for e in log if e["path"] == "/alvo/api/meetings/mtg-r/finish"]
        self.assertEqual(len(finish), 1)
        self.assertGreater(finish[0]["bytes"], 0)
        creates = [e for e in log if e["path"] == "/api/meetings"]
        self.assertEqual([e["status"] for e in creates], [303, 200])


class CrashPointTest(QueueServiceCase):
    MAX_STEPS = 80

    def test_killed_at_every_step_then_flushed_again_loses_and_doubles_nothing(self):
        crashed_at = []
        for step in range(1, self.MAX_STEPS + 1):
            client_id = f"c-crash-{step}"
            folder, want = recording(self.queue, client_id)
            env = dict(self.env, LUMO_TEST_CRASH_AFTER=str(step))
            first = run_cap(["flush"], env=env, timeout=60)
            if first.returncode == 0:
                # More steps than this flush takes: every point has been tried.
                self.assert_one_complete_meeting(client_id, want)
                break
            self.assertEqual(first.returncode, CRASH_EXIT, text(first.stderr))
            crashed_at.append(step)
            again = run_cap(["flush"], env=self.env, timeout=60)
            with self.subTest(step=step):
                self.assertEqual(again.returncode, 0, text(again.stderr))
                self.assertEqual(os.listdir(self.queue), [])
                self.assert_one_complete_meeting(client_id, want)
        else:
            self.fail(f"flush still crashing after {self.MAX_STEPS} steps")
        # the create, five uploads and the finish, each with its bookkeeping, and the removal
        self.assertGreaterEqual(len(crashed_at), 15)


class TwoFlushesTest(QueueServiceCase):
    def test_two_flushes_started_together_make_one_complete_meeting(self):
        folder, want = recording(self.queue, "c-twice", blocks=[("system", n) for n in (1, 2, 3)] + [("mic", 1)],
                                 frames=(100, 20000, 50000))
        # The create is held a little, so both runs are surely at work on the folder at once.
        self.svc.fault(count=2, status=0, delay_ms=700, method="POST", path_prefix="/api/meetings")
        procs = [subprocess.Popen([CAP, "flush"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                 for _ in range(2)]
        results = []
        for p in procs:
            out, err = p.communicate(timeout=60)
            results.append((p.returncode, text(out), text(err)))
        self.assertFalse(os.path.exists(folder.path), results)
        self.assert_one_complete_meeting("c-twice", want)
        sent = [r for r in results if "reunião enviada" in r[1]]
        self.assertEqual(len(sent), 1, results)
        other = [r for r in results if r is not sent[0]][0]
        # The other one either found the folder busy or already gone.
        if "outro processo está enviando esta reunião; pulando" in other[2]:
            self.assertEqual(other[0], 1)
            self.assertTrue(other[2].endswith("Error: 1 reunião(ões) continuam na fila\n"), other[2])
        else:
            self.assertEqual(other[0], 0, other)


class SmallDiskTest(QueueServiceCase):
    """The queue on a small tmpfs that is made read-only or filled up."""

    def setUp(self):
        super().setUp()
        if os.geteuid() != 0:
            self.skipTest("mounting a small tmpfs needs root")
        os.makedirs(self.queue, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=200", "tmpfs", self.queue],
                           capture_output=True)
        if r.returncode != 0:
            self.skipTest(f"cannot mount a tmpfs here: {r.stderr.decode().strip()}")
        self.addCleanup(lambda: subprocess.run(["umount", "-l", self.queue], capture_output=True))

    def three_flushes_keep_one_meeting_and_every_file(self, client_id, folder, want, restore):
        for attempt in range(3):
            r = run_cap(["flush"], env=self.env, timeout=60)
            err = text(r.stderr)
            self.assertEqual(r.returncode, 1, err)
            self.assertIn("não consegui gravar o id da reunião em meeting.json", err)
            self.assertEqual(len(self.meetings_of(client_id)), 1, err)
            for key in want:
                name = (os.path.join(key[1], f"{key[2]:06}.ogg") if key[0] == "chunk"
                        else os.path.join("frames", f"{key[1]:08}.jpg"))
                self.assertTrue(os.path.exists(folder.join(name)), name)
        self.assertEqual(self.meetings_of(client_id)[0]["create_count"], 3)
        self.assertEqual(self.meetings_of(client_id)[0]["chunks"], {})
        restore()
        r = run_cap(["flush"], env=self.env, timeout=60)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertFalse(os.path.exists(folder.path))
        self.assert_one_complete_meeting(client_id, want)

    def test_read_only_meeting_folder(self):
        folder, want = recording(self.queue, "c-ro")
        subprocess.run(["mount", "-o", "remount,ro", self.queue], check=True)
        self.three_flushes_keep_one_meeting_and_every_file(
            "c-ro", folder, want, lambda: subprocess.run(["mount", "-o", "remount,rw", self.queue], check=True))

    def test_full_disk(self):
        folder, want = recording(self.queue, "c-full")
        filler = os.path.join(self.queue, "enchimento")
        fd = os.open(filler, os.O_WRONLY | os.O_CREAT, 0o644)
        try:
            for _ in range(1024):  # 4 MB at most, on a 1 MB disk
                os.write(fd, b"\0" * 4096)
        except OSError:
            pass
        finally:
            os.close(fd)
        self.three_flushes_keep_one_meeting_and_every_file("c-full", folder, want, lambda: os.remove(filler))


if __name__ == "__main__":
    unittest.main()
