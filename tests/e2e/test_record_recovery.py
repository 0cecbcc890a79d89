"""A connected recording killed with SIGKILL after its first blocks were finished: `flush`
later stores every finished block, with its side file's headers, in the one meeting the
recording created, and finishes it as recovered. One killed in its first seconds leaves no
empty meeting on the service."""
import json
import os
import subprocess
import time
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import CAP, SimDesktop, run_cap, wait_until

DESKTOP = {"audio_sources": {"mic": {"tone_hz": 300, "amplitude": 0.2}, "system": {"tone_hz": 440, "amplitude": 0.3}}}
# A meeting app with a window, so frames are saved from the first seconds.
WINDOWED = dict(DESKTOP, processes=[{"pid": 900, "parent": 4, "exe": "explorer.exe"},
                                    {"pid": 4120, "parent": 900, "exe": "ms-teams.exe"}],
                windows=[{"hwnd": 1002, "pid": 4120, "title": "Daily | Microsoft Teams"}])


def age_records(queue):
    """Makes every queued record old enough that flush takes it for a dead recording."""
    old = time.time() - 600
    for folder in os.listdir(queue) if os.path.isdir(queue) else []:
        record = os.path.join(queue, folder, "meeting.json")
        if os.path.exists(record):
            os.utime(record, (old, old))


class RecordKilledTest(PairedHomeCase):

    PREFIX = "lumo-reckill-"

    def test_killed_recording_is_finished_by_flush_in_its_own_meeting(self):
        desk = SimDesktop(DESKTOP)
        self.addCleanup(desk.cleanup)
        env = dict(self.env, LUMO_SIM_DESKTOP=desk.path)
        proc = subprocess.Popen([CAP, "record", "--system"], env=env, cwd=self.home.path, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())

        def first_blocks_finished():
            folders = os.listdir(self.queue) if os.path.isdir(self.queue) else []
            if not folders:
                return False
            # The meeting is created once there is something to send; its id is kept first.
            try:
                with open(os.path.join(self.queue, folders[0], "meeting.json"), encoding="utf-8") as f:
                    if not json.load(f).get("meeting_id"):
                        return False
            except (OSError, ValueError):
                return False
            return all(
                os.path.exists(os.path.join(self.queue, folders[0], t, "000001.json")) or
                os.path.exists(os.path.join(self.queue, folders[0], "enviados", t, "000001.ogg"))
                for t in ("system", "mic"))
        wait_until(first_blocks_finished, timeout=60, interval=0.2, what="the first finished blocks")
        proc.kill()
        proc.wait(timeout=10)
        (folder,) = os.listdir(self.queue)
        # Old enough that flush takes it for a dead recording instead of a running one.
        record = os.path.join(self.queue, folder, "meeting.json")
        old = time.time() - 600
        os.utime(record, (old, old))

        r = run_cap(["flush"], env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(os.listdir(self.queue), [])
        (m,) = self.svc.meetings()
        self.assertEqual(m["finish_count"], 1)
        self.assertIs(m["finish"]["meta"].get("recovered"), True)
        for track in ("system", "mic"):
            first = m["chunks"][track]["1"]
            self.assertEqual((first["start_ms"], first["duration_ms"]), ("0", "30000"), first)
            self.assertIsNotNone(first["speech_ratio"])
            self.assertTrue(first["content_type"].startswith("audio/ogg"), first)
        creates = [q for q in self.svc.requests() if q.get("path") == "/api/meetings"]
        self.assertEqual(len(creates), 1)


class KilledAtBlockEndTest(PairedHomeCase):

    PREFIX = "lumo-killblock-"

    def test_a_block_is_kept_when_the_recording_is_killed_the_moment_it_ends(self):
        desk = SimDesktop(DESKTOP)
        self.addCleanup(desk.cleanup)
        env = dict(self.env, LUMO_SIM_DESKTOP=desk.path)
        proc = subprocess.Popen([CAP, "record", "--system", "--no-mic"], env=env, cwd=self.home.path,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())

        def reserve_copy():
            folders = os.listdir(self.queue) if os.path.isdir(self.queue) else []
            reserve = os.path.join(self.queue, folders[0], "system", "reserva") if folders else ""
            try:
                return [n for n in os.listdir(reserve) if n.endswith(".wav")]
            except OSError:
                return []
        # Killed while the block that has just ended may still wait for its encoder.
        (copy,) = wait_until(reserve_copy, timeout=100, interval=0.002, what="a block on disk")
        proc.kill()
        proc.wait(timeout=10)
        n = int(copy[:6])
        age_records(self.queue)

        r = run_cap(["flush"], env=env, timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        (m,) = self.svc.meetings()
        block = m["chunks"]["system"][str(n)]
        self.assertEqual((block["start_ms"], block["duration_ms"]), (str((n - 1) * 30000), "30000"), block)
        self.assertIs(m["finish"]["meta"].get("recovered"), True)
        self.assertEqual(m["finish"]["chunks"]["system"], n)


class KilledEarlyTest(PairedHomeCase):

    PREFIX = "lumo-killearly-"

    def test_a_recording_killed_in_its_first_seconds_leaves_no_empty_meeting(self):
        desk = SimDesktop(WINDOWED)
        self.addCleanup(desk.cleanup)
        env = dict(self.env, LUMO_SIM_DESKTOP=desk.path)
        cases = [(["--system"], 0.5), (["--system"], 2.0), (["--system"], 5.0),
                 (["--pid", "4120"], 0.5), (["--pid", "4120"], 5.0)]
        for args, after in cases:
            with self.subTest(args=args, after=after):
                proc = subprocess.Popen([CAP, "record", *args], env=env, cwd=self.home.path,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                wait_until(lambda: os.path.isdir(self.queue) and os.listdir(self.queue), timeout=20,
                           interval=0.02, what="the meeting folder")
                time.sleep(after)  # the moment of the kill is what this case is about
                proc.kill()
                proc.wait(timeout=10)
                age_records(self.queue)
                r = run_cap(["flush"], env=env, timeout=120)
                self.assertEqual(r.returncode, 0, r.stderr.decode())
                self.assertEqual(os.listdir(self.queue), [])
        # Every meeting the service has holds something and is finished; the system-only runs,
        # which had no finished block, created none.
        meetings = self.svc.meetings()
        for m in meetings:
            self.assertEqual(m["finish_count"], 1, m)
            self.assertTrue(m["frames"] or any(m["chunks"].values()), m)
        self.assertLessEqual(len(meetings), 2)


if __name__ == "__main__":
    unittest.main()
