"""Audio capture through the win32 backend under Wine: a tone played into the PulseAudio null
sink is captured and its frequency found. The harness makes the null sink's monitor the
default recording device, so the microphone source hears exactly what is played."""
import array
import math
import os
import subprocess
import unittest
import wave

from wine_harness import TempDir, run_wine, test_program, win_path

TONE_HZ = 997
RATE = 48000


def write_tone(path, seconds):
    frames = array.array("h", (int(12000 * math.sin(2 * math.pi * TONE_HZ * i / RATE)) for i in range(RATE * seconds)))
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(frames.tobytes())


def dominant_frequency(mono, rate):
    """Zero crossings with a small dead band, over the whole signal."""
    crossings, sign = 0, 0
    for v in mono:
        s = 1 if v > 300 else -1 if v < -300 else 0
        if s and sign and s != sign:
            crossings += 1
        if s:
            sign = s
    return crossings / 2 / (len(mono) / rate)


class AudioCaptureTest(unittest.TestCase):
    def setUp(self):
        self.dir = TempDir("lumo-audio-")
        self.addCleanup(self.dir.cleanup)

    def capture(self, source, seconds, pid=0):
        out = self.dir.join(f"{source}.raw")
        r = run_wine(test_program("capture_probe"), [source, str(pid), str(seconds), win_path(out)], timeout=60)
        return r.returncode, r.stdout.decode("utf-8").replace("\r\n", "\n"), out

    def test_a_tone_played_into_the_null_sink_is_captured_at_its_frequency(self):
        tone = self.dir.join("tone.wav")
        write_tone(tone, 20)
        player = subprocess.Popen(["paplay", "--device=lumo_null", tone], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE)
        try:
            status, out, raw = self.capture("mic", 4)
        finally:
            player.kill()
            player.wait(timeout=10)
            player.stderr.close()
        self.assertEqual(status, 0, out)
        counts = dict(item.split("=") for item in out.strip().splitlines()[-1].split())
        self.assertGreater(int(counts["packets"]), 10)
        # Packets flagged silent are written as zeros; a capture that heard nothing fails here.
        self.assertLess(int(counts["silent"]), int(counts["packets"]), out)
        with open(raw, "rb") as f:
            pcm = array.array("h", f.read())
        self.assertEqual(len(pcm), 2 * int(counts["frames"]))
        # How much arrives in 4 s depends on the machine's load; half a second is plenty.
        self.assertGreaterEqual(len(pcm) // 2, RATE * 3 // 4)
        # Skip the stream's first quarter second, take the left channel.
        mono = pcm[RATE // 2:][::2]
        self.assertGreater(max(abs(v) for v in mono), 4000)
        self.assertAlmostEqual(dominant_frequency(mono, RATE), TONE_HZ, delta=TONE_HZ * 0.02)

    def test_loopback_sources_work_or_report_the_systems_error(self):
        # Wine 8 has neither render-endpoint loopback nor the process-loopback device; the
        # engine must then say which call failed and with which code, never capture silence.
        for source, pid, failing_call in (("system", 0, "IAudioClient::GetService(IAudioCaptureClient)"),
                                          ("process", os.getpid() % 65536, "ActivateAudioInterfaceAsync")):
            with self.subTest(source=source):
                status, out, _ = self.capture(source, 1, pid)
                if status == 0:
                    self.assertRegex(out, r"frames=\d+ packets=\d+ silent=\d+")
                else:
                    self.assertEqual(status, 1, out)
                    self.assertRegex(out, r"erro: " + failing_call.replace("(", r"\(").replace(")", r"\)")
                                     + r"[^\n]*: .+ \(0x[0-9A-F]{8}\)\n")


if __name__ == "__main__":
    unittest.main()
