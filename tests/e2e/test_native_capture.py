"""The X11 window capture of the native backend keeps up with a window that never stops changing:
a Chromium meeting page whose slide changes every 4 s under a speaker's tile that moves ten times
a second. Every picture the capture hands over is counted by `frames` (`frames_arrived`), every
slide must be saved, and video blocks must show the tile moving from their first second to
their last."""
import json
import os
import subprocess
import time
import unittest

from lumo_e2e import TempDir, base_env, run_cap
from native_desktop import (BROWSER_PROGRAMS, PALETTE, SOUND_PROGRAMS, X_PROGRAMS, NativeDesktop,
                            skip_unless_programs)

PROBE = os.environ.get("LUMO_MEDIA_PROBE", "")
SLIDE_MS = 4000
VIDEO_FRAME_MS = 200
# How long the frame choice may take to learn which part of the window is a moving tile.
LEARNING_S = 6


def probe(kind, path):
    out = subprocess.run([PROBE, kind, path], capture_output=True, text=True, timeout=120)
    if out.returncode != 0:
        raise AssertionError(f"{path} does not decode: {out.stderr}")
    return json.loads(out.stdout)


def jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


def palette_index(rgb, tolerance=24):
    for i, c in enumerate(PALETTE):
        if all(abs(a - b) <= tolerance for a, b in zip(rgb, c)):
            return i
    return None


def runs(values):
    """`values` with repeats in a row collapsed."""
    out = []
    for v in values:
        if not out or out[-1] != v:
            out.append(v)
    return out


def is_subsequence(part, whole):
    it = iter(whole)
    return all(any(x == y for y in it) for x in part)


@skip_unless_programs(*(X_PROGRAMS + SOUND_PROGRAMS["pulseaudio"] + BROWSER_PROGRAMS))
class ChangingWindowCaptureTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.desk = NativeDesktop(sound="pulseaudio", prefix="lumo-natcap-")
        try:
            cls.page = cls.desk.meeting_page(colour_ms=SLIDE_MS, tile=True)
            cls.browser, cls.window = cls.desk.open_meeting(cls.page)
        except BaseException:
            cls.desk.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.desk.close()

    def setUp(self):
        if not PROBE:
            self.fail("LUMO_MEDIA_PROBE is not set (run through ctest)")
        self.tmp = TempDir("lumo-natcap-run-")
        self.addCleanup(self.tmp.cleanup)
        self.env = self.desk.engine_env(base_env(HOME=self.tmp.path, LUMO_HOME=self.tmp.join("lumo"),
                                                 LUMO_URL="http://127.0.0.1:9"))

    def frames(self, secs, *extra):
        out = self.tmp.join("out")
        started = time.time()
        r = run_cap(["frames", "--window", "Meet -", "--fps", "1", "--secs", str(secs), "--out", out, *extra],
                    env=self.env, timeout=secs + 90)
        ended = time.time()
        self.assertEqual(r.returncode, 0, r.stderr.decode("utf-8") + self.desk.logs_text())
        with open(os.path.join(out, "frames-meta.json"), encoding="utf-8") as f:
            meta = json.load(f)
        return out, meta, started, ended

    def test_every_picture_and_every_slide_of_a_window_that_keeps_changing(self):
        out, meta, started, ended = self.frames(28)

        # At 1 frame a second the capture hands over a picture every 500 ms while the window
        # changes: 56 in 28 s, with room for a busy machine.
        self.assertGreaterEqual(meta["frames_arrived"], 35, meta)

        saved = []
        for line in jsonl(os.path.join(out, "frames.jsonl")):
            colour = palette_index(probe("jpeg", os.path.join(out, line["file"]))["quadrants"][2])
            self.assertIsNotNone(colour, line)
            saved.append(colour)
        # Every slide the page showed for its whole time inside the run is among the frames
        # saved, in order; the first seconds go to learning that the tile is not the slide.
        changes = self.page.report()["colour_changes"]
        shown = [index for (at_ms, index), (next_ms, _) in zip(changes, changes[1:] + [[ended * 1000 + SLIDE_MS, None]])
                 if at_ms / 1000 >= started + LEARNING_S and next_ms / 1000 <= ended - 0.5]
        self.assertGreaterEqual(len(shown), 4, changes)
        self.assertTrue(is_subsequence(shown, runs(saved)), f"slides shown {shown}, frames saved {saved}")

    def test_video_blocks_show_the_tile_moving_from_start_to_end(self):
        video = self.tmp.join("video")
        _, meta, _, _ = self.frames(14, "--video", video)
        mp4 = probe("mp4", os.path.join(video, "000001.mp4"))
        self.assertGreaterEqual(mp4["frames"] * VIDEO_FRAME_MS, 12000, mp4)
        # The tile moves every 100 ms, so nearly every 200 ms frame differs from the one
        # before; a stalled capture repeats one picture for seconds. Allow 3 s of stills for a
        # busy machine.
        changes = mp4["changes"]
        edges = [0] + changes + [mp4["frames"]]
        longest_still = max(b - a for a, b in zip(edges, edges[1:]))
        self.assertLessEqual(longest_still * VIDEO_FRAME_MS, 3000, f"changes at frames {changes} of {mp4['frames']}")
        self.assertGreaterEqual(len(changes), mp4["frames"] // 3, changes)


if __name__ == "__main__":
    unittest.main()
