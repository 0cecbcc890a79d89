"""One connected recording at a time per user: a second one ends at once naming the first's
pid, a recording under the tray waits for it instead, a killed holder frees the lock at once,
and recordings that stay on this computer are not held back. The lock covers the capture only:
an automatic run waiting for a meeting holds back nobody, and the next meeting never waits for
the last one's upload."""
import os
import signal
import subprocess
import copy
import time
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


def with_microphone(in_use):
    """The desktop with Teams holding the microphone, or having released it."""
    desk = copy.deepcopy(DESKTOP)
    desk["consent_store"]["microphone"]["MSTeams_8wekyb3d8bbwe"]["LastUsedTimeStop"] = (
        0 if in_use else 134000000000000001)
    return desk


class LockCase(PairedHomeCase):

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

    def queued(self):
        return os.listdir(self.queue) if os.path.isdir(self.queue) else []

    def recording(self):
        """A first connected recording that is surely under way: it captures into its folder."""
        first = self.start("--system", "--secs", "120")
        wait_until(lambda: "gravando " in self.stderr_of(first) and self.queued(), timeout=30,
                   what="the first recording's capture")
        return first


class RecordingLockTest(LockCase):
    PREFIX = "lumo-reclock-"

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
        self.assertEqual(len(self.queued()), 1, "the second run recorded nothing")
        self.assertIsNone(first.poll())

    def test_a_recording_kept_on_this_computer_is_not_held_back(self):
        self.recording()
        out = os.path.join(self.home.path, "local")
        r = self.run_second("--system", "--no-mic", "--secs", "1", "--offline", "--out", out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.listdir(out))


class NextMeetingTest(LockCase):
    PREFIX = "lumo-nextmeet-"

    def test_a_run_waiting_for_a_meeting_does_not_hold_back_one_started_by_hand(self):
        self.desk.write(with_microphone(False))
        waiting = self.start("--auto")
        wait_until(lambda: "esperando uma reunião começar" in self.stderr_of(waiting), timeout=20,
                   what="the automatic run to wait")
        r = self.run_second("--system", "--no-mic", "--secs", "1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotIn("já existe uma gravação", r.stderr.decode())
        self.assertIsNone(waiting.poll())
        waiting.send_signal(signal.SIGINT)
        self.assertEqual(waiting.wait(timeout=20), 0, self.stderr_of(waiting))

    def test_the_next_meeting_is_recorded_at_once_while_the_last_one_cannot_upload(self):
        # Every block upload is held unanswered: the first run's final wait would stall.
        self.svc.fault(count=10000, hang=True, method="PUT", path_prefix="/api/meetings/")
        stop = os.path.join(self.home.path, "agent-stop")
        tray_env = dict(self.env, LUMO_STOP_FILE=stop)
        first = self.start("--auto", env=tray_env)
        wait_until(self.new_meetings, timeout=30, what="the first meeting")
        wait_until(lambda: "gravando " in self.stderr_of(first), timeout=30, what="the first capture")
        self.desk.write(with_microphone(False))
        wait_until(lambda: "enviando o restante" in self.stderr_of(first), timeout=90,
                   what="the first run's final upload wait")
        self.assertIsNone(first.poll())

        self.desk.write(with_microphone(True))
        began = time.monotonic()
        self.assertEqual(first.wait(timeout=20), 0, self.stderr_of(first))
        self.assertLess(time.monotonic() - began, 20)
        self.assertIn("uma nova reunião começou", self.stderr_of(first))
        self.assertEqual(len(os.listdir(os.path.join(self.home.path, "lumo", "queue"))), 1,
                         "the first meeting stays queued")

        # The tray starts the next run as soon as the last one exits.
        second = self.start("--auto", env=tray_env)
        wait_until(lambda: len(self.new_meetings()) == 2, timeout=30, what="the second meeting")
        wait_until(lambda: "gravando " in self.stderr_of(second), timeout=30, what="the second capture")
        self.assertLess(time.monotonic() - began, 40)

        # The service answers again: the second run sends what the first left.
        self.svc.clear_faults()
        self.svc.release()
        first_id = self.new_meetings()[0]["create"]["client_meeting_id"]
        wait_until(lambda: next(m for m in self.svc.meetings()
                                if m["create"]["client_meeting_id"] == first_id)["finish_count"] == 1,
                   timeout=90, interval=0.5, what="the first meeting finished by the second run")
        with open(stop, "w") as f:
            f.write("1")
        self.assertEqual(second.wait(timeout=120), 0, self.stderr_of(second))
        self.assertEqual([m["finish_count"] for m in self.new_meetings()], [1, 1])


if __name__ == "__main__":
    unittest.main()
