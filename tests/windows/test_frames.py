"""`frames` on the real Win32 backend under Wine: Wine has no Windows Graphics Capture class,
so the window is copied with GDI; a test window painted in four coloured quadrants comes back
in the saved JPEG. Wine has no H.264 encoder or MP4 sink either, so the video part reports
that it goes on with frames only."""
import json
import os
import subprocess
import unittest

from wine_harness import CAP_EXE, MeetingApp, TempDir, clean_env, run_cap, win_path

PROBE = os.environ.get("LUMO_MEDIA_PROBE", "")


def close_to(rgb, want, tol=40):
    return all(abs(a - b) <= tol for a, b in zip(rgb, want))


class FramesUnderWine(unittest.TestCase):
    def test_gdi_copy_of_a_painted_window_and_video_fails_cleanly(self):
        title = "Quadrantes de teste Lumo"
        app = MeetingApp("quadrants.exe", title, extra_args=["--quadrants"])
        self.addCleanup(app.close)
        d = TempDir()
        self.addCleanup(d.cleanup)
        out, video = d.join("out"), d.join("video")
        r = run_cap(["frames", "--window", title, "--secs", "5", "--video", win_path(video), "--out", win_path(out)],
                    env=clean_env(), timeout=120)
        err = r.stderr.decode("utf-8")
        self.assertEqual(r.returncode, 0, err)
        self.assertIn(f'janela: "{title}"\n', err)
        self.assertIn("captura: Windows Graphics Capture indisponível (", err)
        self.assertIn("0x80040154", err)
        self.assertIn("\nvídeo: codificador de vídeo: ", err)
        self.assertIn("; seguindo só com capturas\n", err)
        self.assertEqual(err.count("seguindo só com capturas"), 1, err)
        meta = json.loads(r.stdout)
        self.assertEqual(meta["kind"], "frames")
        self.assertGreaterEqual(meta["frames_saved"], 1)
        with open(os.path.join(out, "frames.jsonl"), encoding="utf-8") as f:
            first = json.loads(f.readline())
        # No block survives a failed encoder.
        self.assertFalse([n for n in os.listdir(video) if n.endswith(".mp4") or n.endswith(".part")]
                         if os.path.isdir(video) else [])
        jpeg = os.path.join(out, first["file"])
        got = json.loads(subprocess.run([PROBE, "jpeg", jpeg], capture_output=True, text=True, check=True).stdout)
        self.assertEqual((got["width"], got["height"]), (first["w"], first["h"]))
        tl, tr, bl, br = got["quadrants"]
        self.assertTrue(close_to(tl, (220, 30, 30)), got)
        self.assertTrue(close_to(tr, (30, 200, 30)), got)
        self.assertTrue(close_to(bl, (30, 30, 220)), got)
        self.assertTrue(close_to(br, (230, 220, 20)), got)

    def test_without_media_foundation_the_engine_starts_and_goes_on_with_frames(self):
        # As on a Windows N edition without the Media Feature Pack: the DLLs cannot be loaded.
        title = "Sem Media Foundation Lumo"
        app = MeetingApp("nomf.exe", title)
        self.addCleanup(app.close)
        d = TempDir()
        self.addCleanup(d.cleanup)
        out, video = d.join("out"), d.join("video")
        overrides = os.environ.get("WINEDLLOVERRIDES", "") + ";mfplat,mfreadwrite="
        r = run_cap(["frames", "--window", title, "--secs", "3", "--video", win_path(video), "--out", win_path(out)],
                    env=clean_env(WINEDLLOVERRIDES=overrides), timeout=120)
        err = r.stderr.decode("utf-8")
        self.assertEqual(r.returncode, 0, err)
        self.assertRegex(err, r"\nvídeo: codificador de vídeo: Media Foundation ausente: "
                              r"LoadLibraryExW\(mfplat\.dll\): .*; seguindo só com capturas\n")
        self.assertEqual(err.count("seguindo só com capturas"), 1, err)
        self.assertGreaterEqual(json.loads(r.stdout)["frames_saved"], 1)


if __name__ == "__main__":
    unittest.main()
