"""Recording under faults: a service that accepts and never answers does not hold capture
back; a crash right after the meeting create leaves no orphan meeting; a full queue disk loses
only the blocks it could not hold, and video comes back with the space; a recording killed
right after a block finished is finished by flush with the counts the service holds; a
cross-origin redirect never moves a meeting's data to another host."""
import http.server
import json
import os
import re
import subprocess
import threading
import time
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import CAP, SimDesktop, run_cap, wait_until
from test_queue_integrity import QueueServiceCase, recording

CRASH_EXIT = 86  # the engine's exit status at the test hook's crash point

# A Teams meeting whose window has a video tile, so frames and video blocks are made.
DESKTOP = {
    "processes": [{"pid": 4, "parent": 0, "exe": "System"},
                  {"pid": 900, "parent": 4, "exe": "explorer.exe"},
                  {"pid": 4120, "parent": 900, "exe": "ms-teams.exe"}],
    "windows": [{"hwnd": 1002, "pid": 4120, "title": "Revisão do trimestre | Microsoft Teams", "width": 640,
                 "height": 360, "animated": [{"x": 400, "y": 20, "w": 200, "h": 110}]}],
    "audio_sources": {"mic": {"tone_hz": 300, "amplitude": 0.2}, "system": {"tone_hz": 440, "amplitude": 0.3}},
}


def text(b):
    return b.decode("utf-8", "replace")


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def held_numbers(meeting, track):
    return sorted(int(n) for n in meeting["chunks"].get(track, {}))


class RecordingCase(PairedHomeCase):
    PREFIX = "lumo-recfault-"

    def setUp(self):
        super().setUp()
        self.desk = SimDesktop(DESKTOP)
        self.addCleanup(self.desk.cleanup)
        self.env = dict(self.env, LUMO_SIM_DESKTOP=self.desk.path)
        self.svc.set_plan(video=True)
        self.addCleanup(lambda: self.svc.set_plan(video=False))
        self.stderr_path = os.path.join(self.home.path, "stderr.txt")

    def start(self, args, env=None):
        err = open(self.stderr_path, "wb")
        self.addCleanup(err.close)
        proc = subprocess.Popen([CAP, "record", *args], env=env or self.env, cwd=self.home.path,
                                stdout=subprocess.PIPE, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def err_text(self):
        with open(self.stderr_path, "rb") as f:
            return text(f.read())

    def folders(self):
        return [n for n in os.listdir(self.queue) if not n.startswith(".")] if os.path.isdir(self.queue) else []

    def assert_finish_matches_what_is_held(self, m):
        """The finish body's counts are the blocks and frames the service holds."""
        finish = m["finish"]
        self.assertIsNotNone(finish, m)
        chunks = finish["chunks"]
        for track in ("system", "mic"):
            self.assertEqual(chunks[track], len(m["chunks"].get(track, {})), (track, finish, m["chunks"]))
        self.assertEqual(chunks.get("video", 0), len(m["chunks"].get("video", {})), finish)
        self.assertEqual(finish["frames"], len(m["frames"]), finish)


class HungServiceTest(RecordingCase):

    def test_capture_starts_while_the_service_has_not_answered(self):
        # The plan check and the create are accepted and held unanswered.
        self.svc.fault(hang=True, method="GET", path_prefix="/api/device/me")
        self.svc.fault(hang=True, method="POST", path_prefix="/api/meetings")
        proc = self.start(["--pid", "4120", "--secs", "35"])
        # Well inside the client's own 60 s limit: the recording may not wait for an answer.
        wait_until(lambda: "gravando process-tree:4120" in self.err_text(), timeout=40, interval=0.1,
                   what="the recording to start")
        wait_until(lambda: self.svc.held() == 2, timeout=10, what="both requests held")
        folder = wait_until(self.folders, timeout=10, what="the meeting folder")[0]
        rec = read_json(os.path.join(self.queue, folder, "meeting.json"))
        self.assertEqual((folder, rec["meeting_id"]), (rec["client_meeting_id"], None))
        self.assertEqual(self.svc.meetings(), [])

        # The late answers: the meeting exists from now on and video starts.
        self.assertEqual(self.svc.release(), 2)
        out, _ = proc.communicate(timeout=150)
        err = self.err_text()
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("reunião enviada: ", text(out))
        (m,) = self.svc.meetings()
        self.assertEqual(m["create"]["client_meeting_id"], folder)
        self.assertEqual(m["create_count"], 1)
        self.assertEqual(m["finish_count"], 1)
        for track in ("system", "mic"):
            self.assertEqual(held_numbers(m, track), [1, 2], track)
        self.assertGreaterEqual(len(m["chunks"].get("video", {})), 1, "video after the plan's late answer")
        self.assertGreater(len(m["frames"]), 0)
        self.assert_finish_matches_what_is_held(m)
        self.assertEqual(self.folders(), [])


class PlanOutageTest(RecordingCase):

    def test_video_starts_soon_after_a_service_that_hung_on_the_plan_question(self):
        # The first two plan questions are held and never answered; the third is answered.
        self.svc.fault(count=2, hang=True, method="GET", path_prefix="/api/device/me")
        self.addCleanup(self.svc.release)
        proc = self.start(["--pid", "4120", "--secs", "45"])
        proc.communicate(timeout=150)
        self.assertEqual(proc.returncode, 0, self.err_text())
        (m,) = self.svc.meetings()
        self.assertGreaterEqual(len(m["chunks"].get("video", {})), 1, "video once the plan answered")
        self.assert_finish_matches_what_is_held(m)


class CrashAfterCreateTest(RecordingCase):

    def test_crash_right_after_the_create_leaves_a_folder_that_flush_finishes(self):
        # Steps of the test hook: meeting.json written (2), then the create's answer, which
        # comes with the first frame of the window.
        env = dict(self.env, LUMO_TEST_CRASH_AFTER="3")
        proc = self.start(["--pid", "4120", "--secs", "20"], env=env)
        proc.communicate(timeout=60)
        self.assertEqual(proc.returncode, CRASH_EXIT, self.err_text())
        (m,) = self.svc.meetings()
        self.assertIsNone(m["finish"])
        (folder,) = self.folders()
        record_path = os.path.join(self.queue, folder, "meeting.json")
        rec = read_json(record_path)
        self.assertEqual(rec["client_meeting_id"], m["create"]["client_meeting_id"])
        # Old enough that flush takes it for a dead recording.
        old = time.time() - 600
        os.utime(record_path, (old, old))

        r = run_cap(["flush"], env=self.env, timeout=120)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        (again,) = self.svc.meetings()
        self.assertEqual(again["meeting_id"], m["meeting_id"])
        self.assertEqual(again["finish_count"], 1)
        self.assertIs(again["finish"]["meta"].get("recovered"), True)
        self.assertEqual(self.folders(), [])


class FullDiskTest(RecordingCase):

    def setUp(self):
        super().setUp()
        os.makedirs(self.queue, exist_ok=True)
        r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=48m", "tmpfs", self.queue], capture_output=True)
        if r.returncode != 0:
            self.skipTest("sem permissão para montar um tmpfs (mount: %s)" % text(r.stderr).strip())
        self.addCleanup(lambda: subprocess.run(["umount", "-l", self.queue], capture_output=True))

    def fill(self):
        """Fills the queue's disk; returns the filler's path."""
        path = os.path.join(self.queue, ".enchimento")
        with open(path, "wb", buffering=0) as f:
            # Big writes first, then small ones for what a partial write left.
            for size in (1 << 20, 4096):
                try:
                    while True:
                        f.write(b"\0" * size)
                except OSError:
                    pass
        return path

    def new_meeting(self, known):
        """The one meeting this test's recording made (the service is shared by the class)."""
        (m,) = [m for m in self.svc.meetings() if m["meeting_id"] not in known]
        return m

    def test_a_full_disk_fails_only_the_blocks_it_lost_and_video_comes_back(self):
        known = {m["meeting_id"] for m in self.svc.meetings()}
        proc = self.start(["--pid", "4120", "--secs", "95"])
        folder = wait_until(self.folders, timeout=20, what="the meeting folder")[0]
        filler = self.fill()
        # Block 1 of both tracks is due at 30 s and cannot be written; room comes back after it.
        wait_until(lambda: self.seconds_recorded() >= 36 or proc.poll() is not None, timeout=90, interval=0.2,
                   what="36 s of recording on the full disk")
        os.remove(filler)
        out, _ = proc.communicate(timeout=240)
        err = self.err_text()
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("falha em", err)
        self.assertIn("\nbloco system: ", err)
        self.assertIn("reunião enviada: ", text(out))
        m = self.new_meeting(known)
        self.assertEqual(m["create"]["client_meeting_id"], folder)
        for track in ("system", "mic"):
            held = held_numbers(m, track)
            self.assertNotIn(1, held, track)
            self.assertIn(4, held, track)
        self.assertGreaterEqual(len(m["chunks"].get("video", {})), 1, "video blocks after the space came back")
        self.assert_finish_matches_what_is_held(m)
        self.assertEqual(m["finish"]["meta"]["errors"], [])
        self.assertEqual([t["name"] for t in m["finish"]["meta"]["tracks"]], ["system", "mic"])

    def test_a_full_disk_at_the_very_end_loses_the_last_block_not_the_tracks(self):
        known = {m["meeting_id"] for m in self.svc.meetings()}
        proc = self.start(["--pid", "4120", "--secs", "40"])

        def block_one_held():
            made = [m for m in self.svc.meetings() if m["meeting_id"] not in known]
            return made and all(1 in held_numbers(made[0], t) for t in ("system", "mic"))
        wait_until(block_one_held, timeout=90, interval=0.2, what="block 1 of both tracks on the service")
        self.fill()
        # The last block (30 s to the end) cannot be written; the disk stays full to the end.
        out, _ = proc.communicate(timeout=240)
        err = self.err_text()
        self.assertEqual(proc.returncode, 0, err)
        self.assertNotIn("falha em", err)
        self.assertIn("\nbloco system: ", err)
        self.assertIn("\nbloco mic: ", err)
        m = self.new_meeting(known)
        for track in ("system", "mic"):
            self.assertEqual(held_numbers(m, track), [1], track)
        self.assert_finish_matches_what_is_held(m)
        self.assertEqual(m["finish"]["meta"]["errors"], [])
        self.assertEqual([t["name"] for t in m["finish"]["meta"]["tracks"]], ["system", "mic"])
        self.assertEqual([t["chunks"] for t in m["finish"]["meta"]["tracks"]], [1, 1])

    def seconds_recorded(self):
        """The seconds of the last status line on standard error."""
        found = re.findall(r"\r\s*(\d+)s ", self.err_text())
        return int(found[-1]) if found else 0


class KilledAfterBlockTest(RecordingCase):

    def test_recovered_finish_counts_what_the_service_holds(self):
        proc = self.start(["--pid", "4120"])

        def first_blocks_finished():
            folders = self.folders()
            if not folders:
                return False
            f = os.path.join(self.queue, folders[0])
            return all(os.path.exists(os.path.join(f, t, "000001.ogg")) or
                       os.path.exists(os.path.join(f, "enviados", t, "000001.ogg")) for t in ("system", "mic"))
        wait_until(first_blocks_finished, timeout=60, interval=0.02, what="the first finished blocks")
        proc.kill()
        proc.communicate(timeout=10)
        (folder,) = self.folders()
        record_path = os.path.join(self.queue, folder, "meeting.json")
        old = time.time() - 600
        os.utime(record_path, (old, old))

        r = run_cap(["flush"], env=self.env, timeout=120)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        (m,) = self.svc.meetings()
        self.assertIs(m["finish"]["meta"].get("recovered"), True)
        for track in ("system", "mic"):
            self.assertEqual(held_numbers(m, track), [1], track)
        self.assertGreater(len(m["frames"]), 0)
        self.assert_finish_matches_what_is_held(m)


class _ForeignHandler(http.server.BaseHTTPRequestHandler):
    """Another host: refuses every upload (404) and accepts every finish, logging each request."""

    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.server.log.append((self.command, self.path, self.headers.get("Authorization")))
        status, body = (404, b'{"error": {"message": "desconhecida"}}') if self.command == "PUT" else \
            (200, b'{"ok": true, "url": "http://127.0.0.2/app/#outra"}')
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_GET = do_POST = do_PUT = _serve


class CrossOriginRedirectTest(QueueServiceCase):

    def setUp(self):
        super().setUp()
        try:
            self.foreign = http.server.ThreadingHTTPServer(("127.0.0.2", 0), _ForeignHandler)
        except OSError:
            self.foreign = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _ForeignHandler)
        self.foreign.log = []
        threading.Thread(target=self.foreign.serve_forever, daemon=True).start()
        self.addCleanup(self.foreign.server_close)
        self.addCleanup(self.foreign.shutdown)
        host, port = self.foreign.server_address
        self.foreign_url = f"http://{host}:{port}"

    def test_redirect_to_another_origin_on_a_block_and_on_the_finish_is_not_followed(self):
        folder, want = recording(self.queue, "c-fora")
        # The first upload (block 1 of system) and the finish point at another host.
        self.svc.fault(status=307, method="PUT", path_prefix="/api/meetings/",
                       location=self.foreign_url + "/api/meetings/x/chunks/system/1")
        self.svc.fault(status=308, method="POST", path_prefix="/api/meetings/",
                       location=self.foreign_url + "/api/meetings/x/finish")

        r = run_cap(["flush"], env=self.env, timeout=120)
        err = text(r.stderr)
        self.assertEqual(r.returncode, 0, err)
        self.assertEqual(self.foreign.log, [])
        self.assertIn(f"envio: HTTP 307 (redirecionamento para outro servidor recusado: {self.foreign_url}", err)
        self.assertIn(f"envio: HTTP 308 (redirecionamento para outro servidor recusado: {self.foreign_url}", err)
        self.assertNotIn("envio recusado", err)
        self.assertNotIn("127.0.0.2/app", text(r.stdout))
        m = self.assert_one_complete_meeting("c-fora", want)
        self.assertEqual(m["finish_count"], 1)
        self.assertFalse(os.path.exists(folder.path))


if __name__ == "__main__":
    unittest.main()
