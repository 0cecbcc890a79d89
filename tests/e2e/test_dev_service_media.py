"""What the dev service computes from stored blocks for the playback page: waveform peaks of
WAV and Ogg Opus blocks, and a track downloaded as one file."""
import io
import json
import math
import os
import shutil
import struct
import subprocess
import unittest
import wave

from dev_service import DevService
from lumo_e2e import TempDir

OPUSENC = shutil.which("opusenc")


def half_tone_wav(seconds=30, rate=16000):
    """A 440 Hz tone at 12000/32768 for the first half, silence after."""
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        half = rate * seconds // 2
        w.writeframes(b"".join(struct.pack("<h", int(12000 * math.sin(2 * math.pi * 440 * i / rate)))
                               for i in range(half)) + b"\0\0" * half)
    return buf.getvalue()


class PeaksTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = DevService()
        cls.tmp = TempDir("lumo-devsvc-media-")
        cls.auth = {"Authorization": "Bearer " + cls.svc.pair_device()["device_token"]}

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()
        cls.tmp.cleanup()

    def meeting_with(self, blocks):
        _, _, body = self.svc.http("POST", "/api/meetings", {"title": "Picos"}, headers=self.auth)
        mid = json.loads(body)["meeting_id"]
        for n, (content_type, data) in enumerate(blocks, start=1):
            status, _, _ = self.svc.http("PUT", f"/api/meetings/{mid}/chunks/mic/{n}", data, headers={
                **self.auth, "Content-Type": content_type, "X-Lumo-Start-Ms": str((n - 1) * 30000)})
            self.assertEqual(status, 200)
        return mid

    def test_peaks_follow_the_sound_of_wav_and_ogg_opus_blocks(self):
        wav = half_tone_wav()
        cases = [("audio/wav", wav)]
        if OPUSENC:
            path = os.path.join(self.tmp.path, "half.wav")
            with open(path, "wb") as f:
                f.write(wav)
            subprocess.run([OPUSENC, "--quiet", path, path + ".ogg"], check=True, timeout=60)
            with open(path + ".ogg", "rb") as f:
                cases.append(("audio/ogg; codecs=opus", f.read()))
        for content_type, data in cases:
            with self.subTest(content_type):
                mid = self.meeting_with([(content_type, data)])
                status, _, body = self.svc.http("GET", f"/app/api/meetings/{mid}/peaks/mic")
                self.assertEqual(status, 200)
                answer = json.loads(body)
                self.assertEqual(answer["bin_ms"], 250)
                peaks = answer["blocks"][0]["peaks"]
                self.assertIn(len(peaks), (120, 121))  # an Opus stream's padding may add a few ms
                # The tone's level (12000 of 32768: about 93 of 255) over the first 15 s, silence after.
                self.assertTrue(all(80 <= p <= 105 for p in peaks[1:58]), peaks[:60])
                self.assertTrue(all(p <= 3 for p in peaks[62:118]), peaks[60:])

    def test_peaks_are_kept_across_a_restart_and_renewed_when_a_block_is_sent_again(self):
        storage = os.path.join(self.tmp.path, "kept")
        svc = DevService(storage=storage)
        self.addCleanup(svc.stop)
        auth = {"Authorization": "Bearer " + svc.pair_device()["device_token"]}
        _, _, body = svc.http("POST", "/api/meetings", {"title": "Picos guardados"}, headers=auth)
        mid = json.loads(body)["meeting_id"]
        put = {**auth, "Content-Type": "audio/wav", "X-Lumo-Start-Ms": "0"}
        tone = half_tone_wav(seconds=4)
        self.assertEqual(svc.http("PUT", f"/api/meetings/{mid}/chunks/mic/1", tone, headers=put)[0], 200)

        def peaks(service):
            status, _, answer = service.http("GET", f"/app/api/meetings/{mid}/peaks/mic")
            self.assertEqual(status, 200)
            return json.loads(answer)["blocks"][0]["peaks"]

        first = peaks(svc)
        self.assertEqual(len(first), 16)
        self.assertTrue(all(80 <= p <= 105 for p in first[:8]), first)
        svc.stop()
        # The stored blob silenced behind the service's back: peaks computed again would be
        # flat, the kept ones are not.
        blob = os.path.join(storage, "meetings", mid, "mic", "000001.wav")
        with open(blob, "r+b") as f:
            f.seek(44)
            f.write(b"\0" * (len(tone) - 44))
        svc = DevService(storage=storage)
        self.addCleanup(svc.stop)
        self.assertEqual(peaks(svc), first)
        # Sent again (as silence): new peaks.
        silence = half_tone_wav(seconds=4)[:44] + b"\0" * (len(tone) - 44)
        self.assertEqual(svc.http("PUT", f"/api/meetings/{mid}/chunks/mic/1", silence, headers=put)[0], 200)
        self.assertEqual(peaks(svc), [0] * 16)

    def test_a_block_that_does_not_decode_draws_flat_and_the_rest_still_does(self):
        mid = self.meeting_with([("audio/ogg", b"OggS" + os.urandom(3000)), ("audio/wav", half_tone_wav())])
        status, _, body = self.svc.http("GET", f"/app/api/meetings/{mid}/peaks/mic")
        self.assertEqual(status, 200)
        blocks = json.loads(body)["blocks"]
        self.assertEqual([(b["n"], len(b["peaks"]) > 0) for b in blocks], [(1, False), (2, True)])

    def test_a_track_of_ogg_blocks_downloads_as_one_chained_file(self):
        blocks = [b"OggS" + bytes([n]) * 500 for n in (1, 2, 3)]
        mid = self.meeting_with([("audio/ogg", b) for b in blocks])
        status, headers, body = self.svc.http("GET", f"/app/download/{mid}/mic")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "audio/ogg")
        self.assertEqual(headers["Content-Disposition"], f'attachment; filename="{mid}-microfone.ogg"')
        self.assertEqual(body, b"".join(blocks))
        self.assertEqual(self.svc.http("GET", f"/app/download/{mid}/system")[0], 404)
        self.assertEqual(self.svc.http("GET", "/app/download/mtg-nenhuma/mic")[0], 404)


if __name__ == "__main__":
    unittest.main()
