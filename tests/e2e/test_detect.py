"""`lumo-cap detect` on a simulated desktop: one JSON line when a meeting starts, one when it ends."""
import json
import os
import queue
import subprocess
import threading
import time
import unittest

from lumo_e2e import CAP, SimDesktop, base_env, wait_until

BANNER = "observando reuniões (Ctrl+C para sair)...\n"
TEAMS_KEY = "MSTeams_8wekyb3d8bbwe"
PASS_S = 2.0


def teams_desktop(start, stop):
    return {
        "processes": [
            {"pid": 900, "parent": 4, "exe": "explorer.exe"},
            {"pid": 4120, "parent": 900, "exe": "ms-teams.exe"},
            {"pid": 4121, "parent": 4120, "exe": "ms-teams.exe"},
        ],
        "windows": [
            {"hwnd": 1001, "pid": 4120, "title": "Chat | Microsoft Teams"},
            {"hwnd": 1002, "pid": 4121, "title": "Reunião semanal | Microsoft Teams"},
            {"hwnd": 1003, "pid": 4121, "title": "Invisível", "visible": False},
        ],
        "consent_store": {"microphone": {TEAMS_KEY: {"LastUsedTimeStart": start, "LastUsedTimeStop": stop}}},
    }


class Detector:
    """A running `lumo-cap detect` whose output lines are collected by reader threads."""

    def __init__(self, env):
        self.proc = subprocess.Popen([CAP, "detect"], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.lines = queue.Queue()
        self.err = []
        self.readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines.put), daemon=True),
                        threading.Thread(target=self._read, args=(self.proc.stderr, self.err.append), daemon=True)]
        for t in self.readers:
            t.start()

    @staticmethod
    def _read(stream, put):
        for raw in iter(stream.readline, b""):
            put(raw.decode("utf-8"))

    def next_line(self, timeout):
        try:
            return self.lines.get(timeout=timeout)
        except queue.Empty:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=10)
        for t in self.readers:
            t.join(timeout=5)
        self.proc.stdout.close()
        self.proc.stderr.close()


class DetectTest(unittest.TestCase):
    def setUp(self):
        self.desk = SimDesktop(teams_desktop(start=133500000000000000, stop=133500000100000000))
        self.addCleanup(self.desk.cleanup)
        self.stop_file = self.desk.join("agent-stop")

    def start(self):
        d = Detector(base_env(LUMO_SIM_DESKTOP=self.desk.path, LUMO_STOP_FILE=self.stop_file))
        self.addCleanup(d.stop)
        wait_until(lambda: "".join(d.err) == BANNER, timeout=10, what="the banner")
        return d

    def test_teams_meeting_starts_and_ends_then_the_stop_file_ends_the_command(self):
        d = self.start()
        # Teams is open but not using the microphone: nothing for a whole pass and more.
        self.assertIsNone(d.next_line(timeout=PASS_S + 0.3))

        before = int(time.time())
        self.desk.write(teams_desktop(start=133500000000000000, stop=0))
        line = d.next_line(timeout=3 * PASS_S)
        after = int(time.time())
        self.assertIsNotNone(line, "no meeting_started line")
        at = json.loads(line)["at"]
        self.assertTrue(before <= at <= after, (before, at, after))
        self.assertEqual(line, '{"app":"teams","at":%d,"event":"meeting_started","id":"%s","platform":"teams-app",'
                               '"root_pid":4120,"title":"Reunião semanal | Microsoft Teams"}\n' % (at, TEAMS_KEY))

        # The same meeting on the next pass is not announced again.
        self.assertIsNone(d.next_line(timeout=PASS_S + 0.3))

        self.desk.write(teams_desktop(start=133500000000000000, stop=133500000200000000))
        line = d.next_line(timeout=3 * PASS_S)
        self.assertIsNotNone(line, "no meeting_ended line")
        at = json.loads(line)["at"]
        self.assertEqual(line, '{"at":%d,"event":"meeting_ended","id":"%s"}\n' % (at, TEAMS_KEY))

        open(self.stop_file, "w").close()
        wait_until(lambda: d.proc.poll() is not None, timeout=5, what="detect to exit")
        self.assertEqual(d.proc.returncode, 0)
        self.assertIsNone(d.next_line(timeout=0.5))
        self.assertEqual("".join(d.err), BANNER)

    def test_an_existing_stop_file_ends_detect_within_its_first_pass(self):
        open(self.stop_file, "w").close()
        started = time.monotonic()
        d = Detector(base_env(LUMO_SIM_DESKTOP=self.desk.path, LUMO_STOP_FILE=self.stop_file))
        self.addCleanup(d.stop)
        wait_until(lambda: d.proc.poll() is not None, timeout=PASS_S + 1, what="detect to exit")
        self.assertEqual(d.proc.returncode, 0)
        self.assertLess(time.monotonic() - started, PASS_S + 1)

    def test_a_damaged_desktop_gives_no_meeting_and_no_crash(self):
        with open(self.desk.join("desktop.json"), "w", encoding="utf-8") as f:
            f.write("{ isto não é JSON")
        d = self.start()
        self.assertIsNone(d.next_line(timeout=PASS_S + 0.3))
        self.assertIsNone(d.proc.poll())
        # Repaired: the meeting shows on a later pass.
        self.desk.write(teams_desktop(start=1, stop=0))
        line = d.next_line(timeout=3 * PASS_S)
        self.assertIsNotNone(line)
        self.assertEqual(json.loads(line)["event"], "meeting_started")
        open(self.stop_file, "w").close()
        wait_until(lambda: d.proc.poll() is not None, timeout=5, what="detect to exit")
        self.assertEqual(d.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
