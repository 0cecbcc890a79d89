"""One connected recording at a time per user: a second one ends at once naming the first's
pid, a recording under the tray waits for it instead, a killed holder frees the lock at once,
and recordings that stay on this computer are not held back."""
import os
import signal
import subprocess
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import CAP, SimDesktop, wait_until

TEAMS_TITLE = "Daily da equipe | Microsoft Teams"
DESKTOP = {
    "processes": [{"pid": 900, "parent": 4, "exe": "explorer.exe"},
                  {"pid": 4120, "parent": 900, "exe": "ms-teams.exe"}],
    "windows": [{"hwnd": 1002, "pid": 4120, "title": TEAMS_TITLE}],
    "consent_store": {"microphone": {"MSTeams_8wekyb3d8bbwe": {
        "LastUsedTimeStart": 134000000000000000, "LastUsedTimeStop": 0}}},
    "audio_sources": {"mic": {"tone_hz": 300, "amplitude": 0.2}, "system": {"tone_hz": 440, "amplitude": 0.3},
                      "processes": {"4120": {"tone_hz": 440, "amplitude": 0.3}}},
}


class RecordingLockTest(PairedHomeCase):
    PREFIX = "lumo-reclock-"

    def setUp(self):
        super().setUp()
        self.desk = SimDesktop(DESKTOP)
        self.addCleanup(self.desk.cleanup)
        self.env = dict(self.env, LUMO_SIM_DESKTOP=self.desk.path)
        self.known = len(self.svc.meetings())

    def start(self, *args, env=None):
        err = open(os.path.join(self.home.path, f"err-{len(args)}-{os.urandom(3).hex()}.txt"), "w+b")
        self.addCleanup(err.close)
        proc = subprocess.Popen([CAP, "record", *args], env=env or self.env, cwd=self.home.path,
                                stdout=subprocess.DEVNULL, stderr=err)
        self.addCleanup(lambda: proc.poll() is None and (proc.kill(), proc.wait(10)))
        proc.err = err
        return proc

    def stderr_of(self, proc):
        proc.err.seek(0)
        return proc.err.read().decode("utf-8", "replace")

    def run_second(self, *args):
        return subprocess.run([CAP, "record", *args], env=self.env, cwd=self.home.path, capture_output=True,
                              timeout=30)

    def new_meetings(self):
        return self.svc.meetings()[self.known:]

    def recording(self):
        """A first connected recording that is surely under way: its meeting exists."""
        first = self.start("--system", "--secs", "120")
        wait_until(self.new_meetings, timeout=30, what="the first recording's meeting")
        return first

    def test_two_automatic_recordings_make_one_meeting_and_the_second_names_the_first(self):
        first = self.start("--auto")
        (created,) = wait_until(self.new_meetings, timeout=30, what="meeting created")
        self.assertEqual(created["create"]["title"], TEAMS_TITLE)
        r = self.run_second("--auto")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(r.stderr.decode().splitlines()[-1],
                         f"Error: já existe uma gravação em andamento (pid {first.pid})")
        first.send_signal(signal.SIGINT)
        self.assertEqual(first.wait(timeout=60), 0, self.stderr_of(first))
        self.assertEqual(len(self.new_meetings()), 1)

    def test_a_killed_recording_frees_the_lock_at_once(self):
        first = self.recording()
        first.kill()
        first.wait(timeout=10)
        r = self.run_second("--system", "--no-mic", "--secs", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("já existe uma gravação", r.stderr.decode())

    def test_a_recording_under_the_tray_waits_for_the_one_in_progress(self):
        first = self.recording()
        stop = os.path.join(self.home.path, "agent-stop")
        second = self.start("--auto", env=dict(self.env, LUMO_STOP_FILE=stop))
        wait_until(lambda: "esperando ela terminar" in self.stderr_of(second), timeout=20, what="the waiting line")
        self.assertIn(f"já existe uma gravação em andamento (pid {first.pid}); esperando ela terminar\n",
                      self.stderr_of(second))
        self.assertIsNone(second.poll())
        with open(stop, "w") as f:
            f.write("1")
        self.assertEqual(second.wait(timeout=20), 0, self.stderr_of(second))
        self.assertEqual(len(self.new_meetings()), 1)
        self.assertIsNone(first.poll())

    def test_a_recording_kept_on_this_computer_is_not_held_back(self):
        self.recording()
        out = os.path.join(self.home.path, "local")
        r = self.run_second("--system", "--no-mic", "--secs", "1", "--offline", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.listdir(out))


if __name__ == "__main__":
    unittest.main()
