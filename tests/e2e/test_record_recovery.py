"""A connected recording killed with SIGKILL after its first blocks were finished: `flush`
later stores every finished block, with its side file's headers, in the one meeting the
recording created, and finishes it as recovered."""
import os
import subprocess
import time
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import CAP, SimDesktop, run_cap, wait_until

DESKTOP = {"audio_sources": {"mic": {"tone_hz": 300, "amplitude": 0.2}, "system": {"tone_hz": 440, "amplitude": 0.3}}}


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
            return folders and all(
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


if __name__ == "__main__":
    unittest.main()
