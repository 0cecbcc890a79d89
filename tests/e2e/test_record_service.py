"""lumo-cap record against the dev service: the meeting is created, uploaded and finished;
the rate rule; a given --out ignored without --keep-local; a 401 on create; a service that is
down at the start (the folder is named after the client id and flush uploads it later); the
window is captured at video's pace only when the plan allows video; the status line stays on
one row of an 80-column terminal."""
import json
import os
import shlex
import signal
import subprocess
import time
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import CAP, SimDesktop, run_cap, wait_until

DESKTOP = {
    "processes": [{"pid": 900, "parent": 4, "exe": "explorer.exe"}],
    "audio_sources": {"mic": {"tone_hz": 300, "amplitude": 0.2}, "system": {"tone_hz": 440, "amplitude": 0.3}},
}


def text(b):
    return b.decode("utf-8")


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class RecordServiceTest(PairedHomeCase):

    PREFIX = "lumo-recsvc-"

    def setUp(self):
        super().setUp()
        self.desk = SimDesktop(DESKTOP)
        self.addCleanup(self.desk.cleanup)
        self.env = dict(self.env, LUMO_SIM_DESKTOP=self.desk.path)

    def record(self, args, timeout=60):
        return subprocess.run([CAP, "record", *args], env=self.env, cwd=self.home.path, capture_output=True,
                              timeout=timeout)

    def meeting_of(self, client_id):
        for m in self.svc.meetings():
            if m["create"].get("client_meeting_id") == client_id:
                return m
        return None

    def test_rate_must_suit_the_service(self):
        r = self.record(["--system", "--rate", "44100", "--secs", "1"])
        self.assertEqual((r.returncode, text(r.stderr)),
                         (1, "Error: --rate precisa ser múltiplo de 16000 para enviar à nuvem\n"))
        self.assertEqual([x for x in self.svc.requests() if x.get("path") == "/api/meetings"], [])

    def test_connected_recording_is_created_uploaded_and_finished(self):
        out = os.path.join(self.home.path, "ignorada")
        r = self.record(["--system", "--secs", "2", "--out", out])
        self.assertEqual(r.returncode, 0, text(r.stderr))
        err = text(r.stderr)
        self.assertIn("gravando system-loopback → nuvem (Ctrl+C para parar)\n", err)
        self.assertIn("enviando o restante (Ctrl+C deixa na fila para lumo-cap flush)...\n", err)
        self.assertFalse(os.path.exists(out))
        meta = json.loads(r.stdout.decode("utf-8").split("reunião enviada")[0])
        self.assertEqual(meta["upload"], {"channels": 1, "chunk_seconds": 30, "codec": "opus", "sample_rate": 16000})
        self.assertEqual([t["file"] for t in meta["tracks"]], [None, None])
        (m,) = self.svc.meetings()
        self.assertEqual(m["create"]["source"], "desktop")
        self.assertTrue(m["create"]["title"].startswith("Gravação "))
        self.assertEqual([t["name"] for t in m["create"]["tracks"]], ["system", "mic"])
        self.assertIsNotNone(m["finish"], m)
        # The short recording's last blocks were uploaded and the queue folder is gone.
        self.assertEqual(os.listdir(self.queue), [])

    def test_create_unauthorized_forgets_the_device_and_keeps_the_recording_for_the_next_login(self):
        known = len(self.svc.meetings())
        self.svc.fault(status=401, method="POST", path_prefix="/api/meetings")
        r = self.record(["--system", "--secs", "1"])
        (folder,) = os.listdir(self.queue)
        self.assertEqual((r.returncode, text(r.stderr).splitlines()[-1]),
                         (1, "Error: o servidor recusou o token deste dispositivo (401): rode lumo-cap login. "
                             f"A gravação ficou guardada neste computador ({os.path.join(self.queue, folder)}) e será "
                             "enviada pela conta que fizer o próximo login aqui (depois rode lumo-cap flush)"))
        self.assertFalse(os.path.exists(self.config))
        record = read_json(os.path.join(self.queue, folder, "meeting.json"))
        self.assertIsNotNone(record["ended_at"])
        self.assertEqual(record["chunks"], {"system": 1, "mic": 1})

        # Another device's login sends it, and says so first.
        self.svc.login(self.env)
        r = run_cap(["flush"], env=self.env, timeout=60)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        self.assertIn("gravada com outro login deste computador (", text(r.stderr))
        (m,) = self.svc.meetings()[known:]
        self.assertEqual(m["finish_count"], 1)
        self.assertEqual(os.listdir(self.queue), [])

    def test_service_down_at_start_keeps_the_meeting_for_flush(self):
        self.svc.fault(count=100000, drop=True, path_prefix="/api/")
        proc = subprocess.Popen([CAP, "record", "--system", "--no-mic", "--secs", "1"], env=self.env,
                                cwd=self.home.path, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        # Recording goes on into the queue; the final wait is cut by an interrupt.
        # The folder is made first and its record written into it right after.
        folder = wait_until(lambda: [f for f in (os.listdir(self.queue) if os.path.isdir(self.queue) else [])
                                     if os.path.isfile(os.path.join(self.queue, f, "meeting.json"))],
                            timeout=20, what="meeting folder with its record")[0]
        rec = read_json(os.path.join(self.queue, folder, "meeting.json"))
        self.assertEqual(folder, rec["client_meeting_id"])
        self.assertIsNone(rec["meeting_id"])
        wait_until(lambda: read_json(os.path.join(self.queue, folder, "meeting.json"))["ended_at"],
                   timeout=20, what="finalised record")
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 0, text(err))
        self.assertIn("aviso: não consegui criar a reunião agora (", text(err))
        self.assertTrue(os.path.exists(os.path.join(self.queue, folder, "meeting.json")))

        self.svc.clear_faults()
        r = run_cap(["flush"], env=self.env, timeout=60)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        m = self.meeting_of(folder)
        self.assertIsNotNone(m)
        self.assertIsNotNone(m["finish"], m)
        self.assertEqual(os.listdir(self.queue), [])


class CapturePaceTest(PairedHomeCase):
    """How often the meeting window is captured follows the plan's answer on video: the summary's
    `arrived` counts the frames the capture delivered (at 1 fps, one every 500 ms without video,
    one every 100 ms with it)."""

    PREFIX = "lumo-pace-"
    SECS = 6

    def setUp(self):
        super().setUp()
        self.desk = SimDesktop({
            "processes": [{"pid": 4120, "parent": 900, "exe": "ms-teams.exe"}],
            "windows": [{"hwnd": 1002, "pid": 4120, "title": "Reunião | Microsoft Teams", "width": 320,
                         "height": 180, "animated": [{"x": 200, "y": 10, "w": 100, "h": 60}]}],
            "audio_sources": {"mic": {"tone_hz": 300, "amplitude": 0.2}, "system": {"tone_hz": 440}}})
        self.addCleanup(self.desk.cleanup)
        self.env = dict(self.env, LUMO_SIM_DESKTOP=self.desk.path)
        self.addCleanup(lambda: self.svc.set_plan(video=False))

    def arrived(self, video):
        self.svc.set_plan(video=video)
        r = subprocess.run([CAP, "record", "--system", "--window", "Reunião", "--secs", str(self.SECS)],
                           env=self.env, cwd=self.home.path, capture_output=True, timeout=90)
        self.assertEqual(r.returncode, 0, text(r.stderr))
        summary = json.loads(r.stdout.decode("utf-8").split("reunião enviada")[0])
        return summary["frames"]["arrived"], summary["frames"]["saved"]

    def test_window_is_captured_at_video_pace_only_when_the_plan_allows_video(self):
        arrived, saved = self.arrived(video=False)
        # Two a second, and one more at the start.
        self.assertLessEqual(arrived, 2 * self.SECS + 1)
        self.assertGreater(saved, 0)
        arrived, saved = self.arrived(video=True)
        self.assertGreaterEqual(arrived, 4 * self.SECS, "ten a second, with room for a busy machine")
        self.assertGreater(saved, 0)


class StatusLineTest(PairedHomeCase):

    PREFIX = "lumo-statusline-"

    def tmux(self, *args):
        return subprocess.run(["tmux", "-S", self.socket, *args], capture_output=True, timeout=20, check=True)

    def test_the_status_line_updates_in_place_on_an_80_column_terminal(self):
        desk = SimDesktop(DESKTOP)
        self.addCleanup(desk.cleanup)
        env = dict(self.env, LUMO_SIM_DESKTOP=desk.path)
        env.pop("LUMO_STATE_FILE", None)
        self.socket = os.path.join(self.home.path, "tmux.sock")
        script = os.path.join(self.home.path, "run.sh")
        with open(script, "w") as f:
            f.write("".join(f"export {k}={shlex.quote(v)}\n" for k, v in env.items()))
            f.write(f"{shlex.quote(CAP)} record --system --no-mic --secs 6\necho LUMO-DONE $?\nsleep 120\n")
        self.tmux("-f", "/dev/null", "new-session", "-d", "-x", "80", "-y", "30", f"sh {shlex.quote(script)}")
        self.addCleanup(lambda: subprocess.run(["tmux", "-S", self.socket, "kill-server"], capture_output=True))

        def screen():
            return self.tmux("capture-pane", "-p", "-S", "-").stdout.decode("utf-8", "replace")
        shown = wait_until(lambda: "LUMO-DONE" in screen() and screen(), timeout=90, interval=0.5,
                           what="the recording to end")
        self.assertIn("LUMO-DONE 0", shown)
        # A line that wraps leaves a row behind every second.
        rows = [r for r in shown.splitlines() if "reunião" in r and "|" in r]
        self.assertEqual(len(rows), 1, shown)
        self.assertIn("fila: ", rows[0])


if __name__ == "__main__":
    unittest.main()
