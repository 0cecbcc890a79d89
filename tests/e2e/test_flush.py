"""lumo-cap flush: the empty queue, login, folders still being recorded, recovery of folders
left by a dead recording, a damaged meeting.json that holds up nothing else, and an
interrupted flush."""
import os
import signal
import socket
import subprocess
import threading
import time
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import CAP, TempDir, base_env, run_cap, wait_until
from queue_folders import MeetingFolder, record


def text(b):
    return b.decode("utf-8")


def closed_port():
    """A port on 127.0.0.1 that nothing listens on (it was free a moment ago)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FlushWithoutServiceTest(unittest.TestCase):
    def setUp(self):
        self.home = TempDir("lumo-flush-")
        self.addCleanup(self.home.cleanup)
        self.env = base_env(LUMO_HOME=self.home.join("lumo"), HOME=self.home.path, LUMO_URL="http://127.0.0.1:9")
        self.queue = self.home.join("lumo", "queue")

    def test_empty_or_missing_queue(self):
        r = run_cap(["flush"], env=self.env)
        self.assertEqual((r.returncode, text(r.stdout), text(r.stderr)), (0, "fila vazia\n", ""))
        os.makedirs(os.path.join(self.queue, "sem-registro", "system"))
        r = run_cap(["flush"], env=self.env)
        self.assertEqual((r.returncode, text(r.stdout)), (0, "fila vazia\n"))

    def test_folders_without_login(self):
        MeetingFolder(self.queue, "c-1", record("c-1")).block("system", 1)
        r = run_cap(["flush"], env=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(text(r.stderr), "Error: sem login: rode lumo-cap login antes do flush\n")
        self.assertTrue(os.path.exists(os.path.join(self.queue, "c-1", "system", "000001.ogg")))


class FlushTest(PairedHomeCase):

    PREFIX = "lumo-flush-"

    def meeting_of(self, client_id):
        for m in self.svc.meetings():
            if m["create"].get("client_meeting_id") == client_id:
                return m
        return None

    def test_recent_recording_is_skipped_and_an_abandoned_one_recovered(self):
        # The exact 119 s / 120 s edge is covered by the unit tests with an injected clock; here
        # the recent folder keeps a margin so a slow start cannot age it past the window.
        live = MeetingFolder(self.queue, "c-live", record("c-live", ended=False))
        live.block("system", 1)
        live.set_age(110)
        dead = MeetingFolder(self.queue, "c-dead",
                             record("c-dead", ended=False, chunks={"mic": 3, "system": 5}, meta={"tool": "lumo-cap"}))
        for n in (1, 2, 3, 4, 5):
            dead.block("system", n)
        dead.block("mic", 1)
        dead.set_age(120)
        modified = os.stat(dead.join("meeting.json")).st_mtime
        before = live.read_record()

        r = run_cap(["flush"], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        err = text(r.stderr)
        self.assertIn(f"{live.path}: parece estar gravando agora; pulando\n", err)
        self.assertIn("c-dead: 6 arquivo(s) pendente(s)\n", err)
        self.assertNotIn("c-live: 1 arquivo", err)
        self.assertEqual(live.read_record(), before)
        self.assertTrue(os.path.exists(live.join("system", "000001.ogg")))
        self.assertFalse(os.path.exists(dead.path))

        finish = self.meeting_of("c-dead")["finish"]
        self.assertEqual(finish["duration_ms"], 150000)
        self.assertEqual(finish["meta"], {"recovered": True, "tool": "lumo-cap"})
        ended = time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(modified))
        self.assertTrue(finish["ended_at"].startswith(ended), (finish["ended_at"], ended))
        self.assertIsNone(self.meeting_of("c-live"))
        self.assertIn("  0,0 MB enviados\n", err)
        self.assertIn(f"reunião enviada: {self.meeting_of('c-dead')['url']}\n", text(r.stdout))

    def test_only_folder_being_recorded(self):
        MeetingFolder(self.queue, "c-now", record("c-now", ended=False))
        r = run_cap(["flush"], env=self.env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(text(r.stderr), f"{os.path.join(self.queue, 'c-now')}: parece estar gravando agora; pulando\n")
        self.assertEqual(self.svc.requests(), [])

    def test_damaged_meeting_json_is_reported_and_the_sound_folder_still_sent(self):
        bad = MeetingFolder(self.queue, "c-bad", record("c-bad"))
        bad.block("system", 1)
        with open(bad.join("meeting.json"), "w") as f:
            f.write('{"ended_at": ')
        good = MeetingFolder(self.queue, "c-good", record("c-good"))
        good.block("system", 1)
        r = run_cap(["flush"], env=self.env)
        err = text(r.stderr)
        self.assertEqual(r.returncode, 1, err)
        self.assertIn(f"{bad.path}: registro danificado, pasta mantida como está: {bad.join('meeting.json')}: ", err)
        self.assertIn("parse error", err)
        self.assertTrue(err.endswith("Error: 1 reunião(ões) continuam na fila\n"), err)
        self.assertFalse(os.path.exists(good.path))
        self.assertIsNotNone(self.meeting_of("c-good")["finish"])
        self.assertEqual(sorted(os.listdir(bad.path)), ["frames", "meeting.json", "mic", "system", "video"])
        with open(bad.join("meeting.json")) as f:
            self.assertEqual(f.read(), '{"ended_at": ')

    def test_interrupt_during_the_second_of_three_folders_leaves_two_in_the_queue(self):
        for name in ("c-1", "c-2", "c-3"):
            MeetingFolder(self.queue, name, record(name)).block("system", 1)
        # The first folder's three requests pass; the second folder's create is held for a
        # while, long enough to interrupt the flush in the middle of it.
        self.svc.fault(count=3, status=0)
        self.svc.fault(count=1, status=0, delay_ms=3000)
        proc = subprocess.Popen([CAP, "flush"], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        err_lines = []
        reader = threading.Thread(target=lambda: err_lines.extend(proc.stderr), daemon=True)
        reader.start()
        try:
            wait_until(lambda: sum(b"arquivo(s) pendente(s)" in line for line in err_lines) >= 2, timeout=20,
                       what="the second folder's upload")
            proc.send_signal(signal.SIGINT)
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=10)
        reader.join(timeout=10)
        out = proc.stdout.read()
        proc.stdout.close()
        err = b"".join(err_lines).decode()
        self.assertEqual(proc.returncode, 1, err)
        self.assertTrue(err.endswith("Error: 2 reunião(ões) continuam na fila\n"), err)
        self.assertEqual(err.count("envio interrompido: 1 arquivo(s) na fila em "), 2)
        self.assertEqual(text(out).count("reunião enviada: "), 1)
        self.assertEqual(len(os.listdir(self.queue)), 2)

    def queue_three(self):
        names = ("c-1", "c-2", "c-3")
        for name in names:
            MeetingFolder(self.queue, name, record(name)).block("system", 1)
        return names

    def assert_all_queued(self, names):
        for name in names:
            self.assertTrue(os.path.exists(os.path.join(self.queue, name, "meeting.json")), name)
            self.assertTrue(os.path.exists(os.path.join(self.queue, name, "system", "000001.ogg")), name)

    def test_without_a_usable_libcurl_flush_says_so_at_once_and_keeps_the_queue(self):
        # The library is opened by name, so the loader takes this one first and refuses it; each
        # meeting used to wait out the 90 s stall limit.
        broken = os.path.join(self.home.path, "broken-libs")
        os.makedirs(broken)
        with open(os.path.join(broken, "libcurl.so.4"), "wb") as f:
            f.write(b"not a shared object, whatever its name says\n" * 4)
        names = self.queue_three()
        inherited = self.env.get("LD_LIBRARY_PATH")
        env = dict(self.env, LD_LIBRARY_PATH=broken + (os.pathsep + inherited if inherited else ""))
        r = run_cap(["flush"], env=env, timeout=30)
        err = text(r.stderr)
        self.assertEqual(r.returncode, 1, err)
        self.assertEqual(err.count("libcurl indisponível: "), 1, err)
        self.assertIn(os.path.join(broken, "libcurl.so.4"), err)
        self.assertTrue(err.endswith("Error: 3 reunião(ões) continuam na fila\n"), err)
        self.assert_all_queued(names)
        self.assertEqual(self.svc.requests(), [])

    def test_an_unreachable_service_is_named_once_and_every_meeting_stays_queued(self):
        names = self.queue_three()
        url = f"http://127.0.0.1:{closed_port()}"
        r = run_cap(["flush"], env=dict(self.env, LUMO_URL=url), timeout=30)
        err = text(r.stderr)
        self.assertEqual(r.returncode, 1, err)
        self.assertEqual(err.count(f"não consegui conectar a {url}: "), 1, err)
        left = [line for line in err.splitlines() if line.startswith("continuam na fila: ")]
        self.assertEqual(len(left), 1, err)
        self.assertEqual(sorted(left[0][len("continuam na fila: "):].split("; ")), [f"Reunião {n}" for n in names])
        self.assertTrue(err.endswith("Error: 3 reunião(ões) continuam na fila\n"), err)
        self.assert_all_queued(names)


if __name__ == "__main__":
    unittest.main()
