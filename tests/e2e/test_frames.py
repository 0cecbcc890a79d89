"""`lumo-cap frames` on the simulated desktop: window choice, frame selection, JPEG frames,
frames.jsonl, frames-meta.json and MP4 video blocks, read back with the standard decoders."""
import json
import os
import re
import subprocess
import unittest

from lumo_e2e import CAP, SOURCE_DIR, SimDesktop, TempDir, base_env, run_cap, wait_until

PROBE = os.environ.get("LUMO_MEDIA_PROBE", "")
TITLE = "Reunião semanal | Microsoft Teams"


def write_ppm(path, width, height, rgb, band=None):
    """A solid picture, optionally with a horizontal band (y0, y1, rgb) across it."""
    row = bytes(rgb) * width
    rows = []
    for y in range(height):
        if band and band[0] <= y < band[1]:
            rows.append(bytes(band[2]) * width)
        else:
            rows.append(row)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (width, height))
        f.write(b"".join(rows))
    os.replace(tmp, path)


def probe(kind, path):
    out = subprocess.run([PROBE, kind, path], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        raise AssertionError(f"{path} does not decode: {out.stderr}")
    return json.loads(out.stdout)


def meeting_desktop(picture="slide.ppm", **window):
    w = {"hwnd": 1002, "pid": 4120, "title": TITLE, "picture": picture,
         "animated": [{"x": 1000, "y": 40, "w": 240, "h": 140}]}
    w.update(window)
    return {"processes": [{"pid": 4120, "parent": 900, "exe": "ms-teams.exe"}], "windows": [w]}


def jsonl(path):
    if not os.path.exists(path):
        return []
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f.read().splitlines()]


class FramesCommand(unittest.TestCase):
    def setUp(self):
        self.desk = SimDesktop()
        self.tmp = TempDir()
        self.env = base_env(LUMO_SIM_DESKTOP=self.desk.path, LUMO_HOME=self.tmp.join("home"))

    def tearDown(self):
        self.desk.cleanup()
        self.tmp.cleanup()

    def test_slides_under_a_moving_tile_give_one_frame_each_and_video_blocks(self):
        slide = self.desk.join("slide.ppm")
        write_ppm(slide, 1280, 720, (200, 40, 40))
        self.desk.write(meeting_desktop())
        out, video = self.tmp.join("out"), self.tmp.join("video")
        index = os.path.join(out, "frames.jsonl")
        proc = subprocess.Popen([CAP, "frames", "--window", "reunião", "--secs", "12", "--video", video, "--out", out],
                                env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            # The tile keeps the window from settling until it is learned as volatile; then the
            # first slide is saved. Only then does the slide change.
            wait_until(lambda: len(jsonl(index)) >= 1, timeout=11, what="the first slide")
            write_ppm(slide, 1280, 720, (30, 60, 190), band=(300, 420, (250, 250, 250)))
            wait_until(lambda: len(jsonl(index)) >= 2, timeout=6, what="the second slide")
            stdout, stderr = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, stderr)
        self.assertIn(f'janela: "{TITLE}"\n', stderr)
        self.assertIn(f"capturando a 1 quadro(s)/s → {out} (Ctrl+C para parar)\n", stderr)
        self.assertNotIn("vídeo:", stderr)

        meta_text = open(os.path.join(out, "frames-meta.json"), encoding="utf-8").read()
        self.assertEqual(stdout, meta_text + "\n")
        meta = json.loads(meta_text)
        self.assertEqual(list(meta), sorted(meta))
        self.assertEqual((meta["kind"], meta["fps"], meta["novel"], meta["tool"]), ("frames", 1.0, 0.0015, "lumo-cap 0.3.5"))
        self.assertGreaterEqual(meta["seconds"], 12.0)
        self.assertGreater(meta["frames_arrived"], 12)  # the tile repaints every 100 ms

        lines = jsonl(index)
        jpegs = sorted(os.listdir(os.path.join(out, "frames")))
        self.assertEqual(meta["frames_saved"], len(lines))
        self.assertEqual(jpegs, [os.path.basename(line["file"]) for line in lines])
        self.assertEqual(len(lines), 2, lines)
        for line in lines:
            self.assertEqual(list(line), ["changed", "file", "h", "t_ms", "volatile_blocks", "w"])
            self.assertEqual(line["file"], "frames/%08d.jpg" % line["t_ms"])
            self.assertEqual((line["w"], line["h"]), (1280, 720))
            self.assertGreater(line["volatile_blocks"], 0)
        self.assertEqual(lines[0]["changed"], 1.0)
        self.assertLess(lines[1]["changed"], 1.0)
        first = probe("jpeg", os.path.join(out, lines[0]["file"]))
        second = probe("jpeg", os.path.join(out, lines[1]["file"]))
        self.assertEqual((first["width"], first["height"]), (1280, 720))
        # Bottom-left quadrant: far from the tile and the band.
        self.assertTrue(all(abs(a - b) <= 8 for a, b in zip(first["quadrants"][2], (200, 40, 40))), first)
        self.assertTrue(all(abs(a - b) <= 8 for a, b in zip(second["quadrants"][2], (30, 60, 190))), second)

        blocks = sorted(f for f in os.listdir(video))
        self.assertEqual(blocks, ["000001.json", "000001.mp4"])
        side_text = open(os.path.join(video, "000001.json"), encoding="utf-8").read()
        self.assertRegex(side_text, r'^\{"content_type":"video/mp4","duration_ms":\d+,"start_ms":\d+\}$')
        side = json.loads(side_text)
        mp4 = probe("mp4", os.path.join(video, "000001.mp4"))
        self.assertEqual((mp4["codec"], mp4["width"], mp4["height"], mp4["fps"]), ("h264", 1280, 720, 5.0))
        self.assertAlmostEqual(side["duration_ms"], 12000, delta=600)
        self.assertAlmostEqual(mp4["duration_ms"], side["duration_ms"], delta=400)
        self.assertAlmostEqual(mp4["frames"] * 200, side["duration_ms"], delta=400)

    def test_documented_example_desktop(self):
        doc = open(os.path.join(SOURCE_DIR, "docs", "sim-desktop.md"), encoding="utf-8").read()
        example = json.loads(re.search(r"```json capture-example\n(.*?)```", doc, re.S).group(1))
        self.desk.write(example)
        write_ppm(self.desk.join("slide1.ppm"), 1280, 720, (20, 120, 60))
        out = self.tmp.join("teams")
        r = run_cap(["frames", "--window", "reunião semanal", "--fps", "5", "--secs", "3", "--out", out], env=self.env)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 0, err)
        self.assertIn('janela: "Reunião semanal | Microsoft Teams"\n', err)
        self.assertEqual(json.loads(r.stdout)["frames_saved"], 1)

        out = self.tmp.join("zoom")
        r = run_cap(["frames", "--process", "zoom", "--secs", "3", "--out", out], env=self.env)
        err = r.stderr.decode()
        self.assertEqual(r.returncode, 0, err)
        self.assertEqual(err.count("sem moldura não suportado (IsBorderRequired: não implementado (0x80004001)); "
                                   "usando o padrão\n"), 1, err)
        [line] = jsonl(os.path.join(out, "frames.jsonl"))
        self.assertEqual((line["w"], line["h"]), (800, 600))

    def test_closing_the_window_ends_the_loop_with_its_counts(self):
        # The picture starts damaged: nothing is delivered until a good file replaces it.
        with open(self.desk.join("slide.ppm"), "wb") as f:
            f.write(b"P6\n1280 720\n255\n\x00\x01")
        self.desk.write(meeting_desktop(animated=[]))
        out = self.tmp.join("out")
        proc = subprocess.Popen([CAP, "frames", "--fps", "5", "--secs", "60", "--out", out], env=self.env,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            write_ppm(self.desk.join("slide.ppm"), 320, 200, (90, 90, 90))
            wait_until(lambda: jsonl(os.path.join(out, "frames.jsonl")), timeout=10, what="a frame")
            self.desk.write({"windows": []})
            stdout, stderr = proc.communicate(timeout=10)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        self.assertEqual(proc.returncode, 0, stderr)
        meta = json.loads(stdout)
        self.assertEqual(meta["frames_saved"], 1)
        self.assertGreaterEqual(meta["frames_arrived"], 1)
        self.assertLess(meta["seconds"], 30)
        self.assertEqual(probe("jpeg", os.path.join(out, "frames", os.listdir(os.path.join(out, "frames"))[0]))["width"], 320)

    def test_errors_and_stop_file(self):
        self.desk.write(meeting_desktop())
        write_ppm(self.desk.join("slide.ppm"), 64, 48, (1, 2, 3))
        cases = [
            (["frames", "--fps", "abc", "--window", "nada"], "Error: invalid float literal\n"),
            (["frames", "--window", "nada", "--secs", "1"],
             'Error: nenhuma janela encontrada para título=Some("nada") processo=None\n'),
            (["frames", "--process", "zoom", "--secs", "1"],
             'Error: nenhuma janela encontrada para título=None processo=Some("zoom")\n'),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                r = run_cap(args, env=self.env)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(r.stderr.decode(), expected)

        stop = self.tmp.join("agent-stop")
        open(stop, "w").close()
        out = self.tmp.join("stopped")
        env = dict(self.env, LUMO_STOP_FILE=stop)
        r = run_cap(["frames", "--secs", "60", "--out", out], env=env, timeout=30)
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        meta = json.load(open(os.path.join(out, "frames-meta.json"), encoding="utf-8"))
        self.assertEqual((meta["frames_saved"], meta["kind"]), (0, "frames"))
        self.assertLess(meta["seconds"], 30)

        # An output folder that cannot be created ends the command with its error.
        blocker = self.tmp.join("file")
        open(blocker, "w").close()
        r = run_cap(["frames", "--secs", "1", "--out", os.path.join(blocker, "sub")], env=self.env)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.decode().startswith("janela: "), r.stderr)
        self.assertIn("Error: " + os.path.join(blocker, "sub"), r.stderr.decode())


if __name__ == "__main__":
    unittest.main()
