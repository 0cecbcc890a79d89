"""A connected `record --system` of lumo-cap.exe under Wine against the dev service, with a
tone played into the PulseAudio null sink (whose monitor is the default recording device):
the microphone's blocks carry the tone; Wine 8 has no render loopback, so the system track's
error, with the failing call's code, lands in meta.json, the meeting is still finished and
the run ends with status 1. The system track gives up after its failed openings (about 10 s),
which ends the recording before --secs, so the microphone has one short block."""
import array
import json
import os
import re
import subprocess
import sys
import unittest
import wave

from wine_harness import (CAP_EXE, SOURCE_DIR, MeetingApp, TempDir, clean_env, reg, run_cap, run_wine, start_wine,
                          win_path)
from test_audio import TONE_HZ, dominant_frequency, write_tone

sys.path.append(os.path.join(SOURCE_DIR, "tests", "e2e"))
from dev_service import DevService  # noqa: E402

NT_VERSION_KEY = r"HKLM\Software\Microsoft\Windows NT\CurrentVersion"


def text(b):
    return b.decode("utf-8", "replace")


class RecordUnderWineTest(unittest.TestCase):
    def setUp(self):
        self.svc = DevService()
        self.addCleanup(self.svc.stop)
        self.home = TempDir("lumo-wine-rec-")
        self.addCleanup(self.home.cleanup)
        self.env = clean_env(LUMO_URL=self.svc.url, LUMO_HOME=win_path(self.home.join("lumo")))

    def login(self):
        known = len(self.svc.pairings())
        p = start_wine(CAP_EXE, ["login"], env=self.env)
        try:
            self.svc.approve(code=self.svc.wait_for_pairing(timeout=60, skip=known)["code"])
            p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate(timeout=10)
        self.assertEqual(p.returncode, 0)

    def test_connected_system_recording_with_a_tone_into_the_null_sink(self):
        self.login()
        tone = self.home.join("tone.wav")
        write_tone(tone, 60)
        player = subprocess.Popen(["paplay", "--device=lumo_null", tone], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        try:
            r = run_cap(["record", "--system", "--secs", "35", "--no-frames"], env=self.env, timeout=180)
        finally:
            player.kill()
            player.wait(timeout=10)
        err = text(r.stderr).replace("\r\n", "\n")
        self.assertEqual(r.returncode, 1, err)
        self.assertTrue(err.endswith("Error: falha em 1 trilha(s)\n"), err[-400:])
        meta = json.loads(text(r.stdout).replace("\r\n", "\n").split("reunião enviada")[0])
        self.assertEqual(len(meta["errors"]), 1, meta["errors"])
        self.assertRegex(meta["errors"][0], r"^system: .+\(0x[0-9A-F]{8}\)")
        self.assertEqual([t["name"] for t in meta["tracks"]], ["mic"])

        (m,) = self.svc.meetings()
        self.assertIsNotNone(m["finish"])
        self.assertEqual(m["finish"]["meta"]["errors"], meta["errors"])
        mic = m["chunks"].get("mic", {})
        self.assertTrue(mic, m["chunks"])
        found = []
        for n, block in sorted(mic.items(), key=lambda kv: int(kv[0])):
            ogg = os.path.join(self.svc.storage, "meetings", m["meeting_id"], "mic", block["file"])
            wav = ogg + ".wav"
            subprocess.run(["opusdec", "--quiet", "--rate", "16000", ogg, wav], check=True, timeout=60,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with wave.open(wav) as w:
                pcm = array.array("h", w.readframes(w.getnframes()))
            # paplay starts sounding a moment after the engine opened the microphone: measure
            # from the first sounding 10 ms on (plus 0.1 s), so leading silence is not counted.
            start = next((i for i in range(0, len(pcm), 160)
                          if sum(1 for v in pcm[i:i + 160] if abs(v) >= 300) > 80), len(pcm)) + 1600
            if len(pcm) - start > 16000:
                found.append(dominant_frequency(pcm[start:], 16000))
        self.assertTrue(found)
        self.assertAlmostEqual(max(found, key=lambda f: -abs(f - TONE_HZ)), TONE_HZ, delta=TONE_HZ * 0.03)

    def pretend_windows_10_2004_and_later(self):
        """Makes the prefix report Windows 10 build 19045 (Wine 8's own "win10" is build 18362,
        before process loopback) until the test ends."""
        old = {}
        for name in ("CurrentVersion", "CurrentBuildNumber"):
            r = run_wine("reg", ["query", NT_VERSION_KEY, "/v", name])
            found = re.search(name + r"\s+REG_SZ\s+(\S+)", text(r.stdout))
            old[name] = found.group(1) if found else None
        for name, value in old.items():
            if value is None:
                self.addCleanup(reg, "delete", NT_VERSION_KEY, "/v", name, "/f")
            else:
                self.addCleanup(reg, "add", NT_VERSION_KEY, "/v", name, "/d", value, "/f")
        reg("add", NT_VERSION_KEY, "/v", "CurrentVersion", "/d", "10.0", "/f")
        reg("add", NT_VERSION_KEY, "/v", "CurrentBuildNumber", "/d", "19045", "/f")

    def test_a_process_target_records_the_system_sound_when_process_loopback_cannot_be_activated(self):
        # Below Windows 10 2004 the engine does not try process loopback. From that build on it
        # tries; Wine has no process-loopback device, so the activation fails. Either way the
        # engine says so once and records the system loopback.
        app = MeetingApp("zoom.exe", "Zoom Meeting")
        self.addCleanup(app.close)
        for version in ("prefix", "10.0.19045"):
            with self.subTest(windows=version):
                if version != "prefix":
                    self.pretend_windows_10_2004_and_later()
                folder = self.home.join("rec-" + version)
                r = run_cap(["record", "--pid", str(app.pid), "--offline", "--no-frames", "--secs", "3",
                             "--out", win_path(folder)], env=self.env, timeout=120)
                err = text(r.stderr).replace("\r\n", "\n")
                self.assertEqual(err.count("aviso: este Windows não grava o som de um só programa"), 1, err)
                self.assertIn("gravando system-loopback → ", err)
                self.assertNotIn(f"process-tree:{app.pid}", err)
                with open(os.path.join(folder, "meta.json"), encoding="utf-8") as f:
                    meta = json.load(f)
                self.assertEqual(meta["source"], "system-loopback")

if __name__ == "__main__":
    unittest.main()
