"""Meeting detection on the real Win32 backend under Wine: consent-store keys written with
reg.exe, a window titled like a meeting owned by a process named like the browser, and the
process table that finds the browser's root."""
import json
import signal
import unittest
import uuid

from wine_harness import (USAGE, LineReader, MeetingApp, TempDir, clean_env, delete_mic_key, run_cap, set_mic_use,
                          start_wine, CAP_EXE, win_path)

IN_USE_SINCE = 133_000_000_000_000_000  # a FILETIME in 2022


def text(b):
    return b.decode("utf-8")


def next_event(out, key_id, event, limit=10):
    """The next `event` line about `key_id`, skipping lines about other apps of the prefix."""
    for _ in range(limit):
        line = out.next(timeout=60)
        if line is None:
            raise AssertionError(f"detect ended before {event} of {key_id}")
        obj = json.loads(line)
        if obj.get("id") == key_id and obj.get("event") == event:
            return obj
    raise AssertionError(f"no {event} of {key_id} within {limit} lines")


class DetectTest(unittest.TestCase):
    def setUp(self):
        # A desktop-app key named after an executable path, unique to this test.
        self.key = "NonPackaged\\C:#Lumo#" + uuid.uuid4().hex + "#chrome.exe"
        set_mic_use(self.key, IN_USE_SINCE, 0)
        self.addCleanup(delete_mic_key, self.key)
        self.app = MeetingApp("chrome.exe", "Meet - abc-defg-hij - Google Chrome")
        self.addCleanup(self.app.close)
        self.key_id = self.key.split("\\", 1)[1]

    def test_detect_reports_the_meeting_its_end_and_stops_on_ctrl_c(self):
        p = start_wine(CAP_EXE, ["detect"])
        self.addCleanup(lambda: p.poll() is None and p.kill())
        out = LineReader(p.stdout)
        started = next_event(out, self.key_id, "meeting_started")
        self.assertEqual(sorted(started), ["app", "at", "event", "id", "platform", "root_pid", "title"])
        self.assertEqual({k: started[k] for k in ("app", "event", "id", "platform", "root_pid", "title")}, {
            "app": "chrome", "event": "meeting_started", "id": self.key_id, "platform": "meet",
            "root_pid": self.app.pid, "title": "Meet - abc-defg-hij - Google Chrome"})
        self.assertGreater(started["at"], 1_600_000_000)

        # The app releases the microphone: one end line for the same id.
        set_mic_use(self.key, IN_USE_SINCE, IN_USE_SINCE + 1)
        ended = next_event(out, self.key_id, "meeting_ended")
        self.assertEqual(sorted(ended), ["at", "event", "id"])

        # Ctrl+C (Wine delivers SIGINT as a console control event) ends the watch in order.
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(timeout=30), 0)
        for _ in range(100):
            if out.next(timeout=10) is None:
                break
        self.assertEqual(text(p.stderr.read()), "observando reuniões (Ctrl+C para sair)...\n")
        p.stdout.close()
        p.stderr.close()

    def test_detect_ends_at_once_when_the_stop_file_is_already_there(self):
        d = TempDir()
        self.addCleanup(d.cleanup)
        stop = d.join("agent-stop")
        open(stop, "w").close()
        r = run_cap(["detect"], env=clean_env(LUMO_STOP_FILE=win_path(stop)), timeout=60)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(text(r.stderr), "observando reuniões (Ctrl+C para sair)...\n")

    def test_list_shows_the_header_and_reports_what_the_session_listing_says(self):
        r = run_cap(["list"])
        out, err = text(r.stdout), text(r.stderr)
        self.assertTrue(out.startswith("    pid  processo                   estado    raiz para capturar\n"), out)
        if r.returncode == 1:
            # Wine 8's session manager has no session enumerator; the failure is reported with
            # the system's code, never swallowed.
            self.assertEqual(err, "Error: IAudioSessionManager2::GetSessionEnumerator\n\nCaused by:\n"
                                  "    Not implemented. (0x80004001)\n")
        else:
            self.assertEqual(r.returncode, 0, err)
            self.assertIn(f"\nusando o microfone agora:\n  chrome   {self.key_id}\n", out)


if __name__ == "__main__":
    unittest.main()
