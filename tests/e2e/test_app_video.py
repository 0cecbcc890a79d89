"""Video blocks on the meeting page, in headless Chromium: two MP4 blocks the engine wrote
(`lumo-cap frames --video` on the simulated desktop, one red slide, one blue) follow the one
clock: playing plays the block under the clock at the clock's offset, a seek into the second
block shows the second block there, pausing pauses it. Screenshots are kept in
<build>/test-artifacts/app_video/."""
import json
import os
import subprocess
import unittest

from dev_service import DevService
from lumo_e2e import CAP, SimDesktop, TempDir, base_env, wait_until
from test_account_browser import CHROMEDRIVER, CHROMIUM, WebDriver
from test_app_browser import ERROR_TRAP, RIGHT, SPACE, tone_block
from test_frames import meeting_desktop, write_ppm

SLIDES = {"red": (200, 30, 30), "blue": (30, 50, 200)}
# The video's own clock may trail the meeting's by the time a seek or a start takes.
SYNC_MS = 600


def engine_video_block(desk, tmp, name, rgb, seconds=6):
    """(mp4 bytes, side-file dict) of the one block `frames --video` writes of a solid slide."""
    write_ppm(desk.join("slide.ppm"), 1280, 720, rgb)
    desk.write(meeting_desktop())
    video, out = tmp.join(name + "-video"), tmp.join(name + "-frames")
    env = base_env(LUMO_SIM_DESKTOP=desk.path, LUMO_HOME=tmp.join("home"))
    r = subprocess.run([CAP, "frames", "--window", "reunião", "--secs", str(seconds), "--video", video, "--out", out],
                       env=env, capture_output=True, timeout=120)
    assert r.returncode == 0, r.stderr.decode()
    with open(os.path.join(video, "000001.mp4"), "rb") as f:
        mp4 = f.read()
    with open(os.path.join(video, "000001.json"), encoding="utf-8") as f:
        return mp4, json.load(f)


def artifacts():
    folder = os.path.join(os.environ.get("LUMO_BUILD_DIR") or "/tmp", "test-artifacts", "app_video")
    os.makedirs(folder, exist_ok=True)
    return folder


@unittest.skipUnless(CHROMIUM and CHROMEDRIVER, "Chromium or chromedriver is not installed "
                     "(apt-get install chromium chromium-driver; see scripts/packages/browser.txt)")
class AppVideoTest(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir("lumo-app-video-")
        self.addCleanup(self.tmp.cleanup)
        desk = SimDesktop()
        self.addCleanup(desk.cleanup)
        self.blocks = [engine_video_block(desk, self.tmp, name, rgb) for name, rgb in SLIDES.items()]
        self.svc = DevService()
        self.addCleanup(self.svc.stop)
        self.driver = WebDriver(self.tmp.path, window_size=(1366, 900),
                                extra_args=["--autoplay-policy=no-user-gesture-required"])
        self.addCleanup(self.driver.quit)
        self.driver.cmd("POST", "/goog/cdp/execute",
                        {"cmd": "Page.addScriptToEvaluateOnNewDocument", "params": {"source": ERROR_TRAP}})

    def upload(self):
        """A finished meeting with the two video blocks one after the other and the meeting's
        sound under them."""
        auth = {"Authorization": "Bearer " + self.svc.pair_device()["device_token"]}
        _, _, body = self.svc.http("POST", "/api/meetings", {"title": "Vídeo", "app": "teams",
                                                            "started_at": "2026-12-16T13:05:00.000Z"}, headers=auth)
        mid = json.loads(body)["meeting_id"]
        starts, at = [], 0
        for n, (mp4, side) in enumerate(self.blocks, start=1):
            starts.append(at)
            status, _, _ = self.svc.http("PUT", f"/api/meetings/{mid}/chunks/video/{n}", mp4, headers={
                **auth, "Content-Type": "video/mp4", "X-Lumo-Start-Ms": str(at),
                "X-Lumo-Duration-Ms": str(side["duration_ms"])})
            self.assertEqual(status, 200)
            at += side["duration_ms"]
        seconds = at // 1000 + 1
        status, _, _ = self.svc.http("PUT", f"/api/meetings/{mid}/chunks/system/1", tone_block(440, seconds=seconds),
                                     headers={**auth, "Content-Type": "audio/wav", "X-Lumo-Start-Ms": "0",
                                              "X-Lumo-Duration-Ms": str(seconds * 1000)})
        self.assertEqual(status, 200)
        status, _, _ = self.svc.http("POST", f"/api/meetings/{mid}/finish",
                                     {"chunks": {"system": 1}, "duration_ms": at}, headers=auth)
        self.assertEqual(status, 200)
        return mid, starts

    def video(self):
        """The page's video element as the test needs it, with the colour at its centre."""
        return self.driver.execute(
            "const v = document.getElementById('video'); let rgb = null;"
            "if (v.readyState >= 2) { const c = document.createElement('canvas'); c.width = 64; c.height = 36;"
            "  const g = c.getContext('2d'); g.drawImage(v, 0, 0, 64, 36);"
            "  rgb = Array.from(g.getImageData(8, 28, 1, 1).data.slice(0, 3)); }"
            "return {src: v.currentSrc || v.src || '', paused: v.paused, hidden: v.hidden, ready: v.readyState,"
            "        time_ms: v.currentTime * 1000, clock_ms: window.lumoPlayer.time(),"
            "        playing: window.lumoPlayer.playing, rgb: rgb};")

    def in_sync(self, n, start_ms, colour):
        v = self.video()
        return (v["src"].endswith(f"/video/{n:06}.mp4") and not v["paused"] and v["ready"] >= 2 and v["rgb"]
                and abs(v["time_ms"] - (v["clock_ms"] - start_ms)) < SYNC_MS
                and all(abs(a - b) <= 40 for a, b in zip(v["rgb"], colour)))

    def keys(self, *values):
        actions = []
        for v in values:
            actions += [{"type": "keyDown", "value": v}, {"type": "keyUp", "value": v}]
        self.driver.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "teclado", "actions": actions}]})

    def shot(self, name):
        with open(os.path.join(artifacts(), f"{name}.png"), "wb") as f:
            f.write(self.driver.screenshot())

    def test_video_blocks_follow_the_one_clock(self):
        mid, starts = self.upload()
        self.driver.get(self.svc.url + "/app/#" + mid)
        wait_until(lambda: self.driver.execute("return !!window.lumoPlayer && window.lumoPlayer.durationMs > 0 && "
                                               "!document.getElementById('video').hidden;"),
                   timeout=15, what="the meeting page with its video")
        self.assertFalse(self.video()["playing"])

        self.driver.click(self.driver.find("#play"))
        wait_until(lambda: self.video()["clock_ms"] > 1500 and self.in_sync(1, starts[0], SLIDES["red"]),
                   timeout=20, interval=0.1, what="the first block playing with the clock")
        self.shot("first-block")

        # Paused by Space, the video pauses with the clock; → steps 5 s into the second block.
        self.keys(SPACE)
        wait_until(lambda: (lambda v: not v["playing"] and v["paused"])(self.video()), timeout=5,
                   what="the video paused with the clock")
        steps = 0
        while self.video()["clock_ms"] < starts[1] + 300 and steps < 3:
            self.keys(RIGHT)
            steps += 1
        clock = self.video()["clock_ms"]
        self.assertGreaterEqual(clock, starts[1] + 300)
        self.keys(SPACE)
        wait_until(lambda: self.in_sync(2, starts[1], SLIDES["blue"]), timeout=20, interval=0.1,
                   what="the second block playing with the clock")
        self.shot("second-block")

        self.keys(SPACE)
        wait_until(lambda: (lambda v: not v["playing"] and v["paused"])(self.video()), timeout=5,
                   what="the video paused with the clock")
        v = self.video()
        self.assertLess(abs(v["time_ms"] - (v["clock_ms"] - starts[1])), SYNC_MS, v)
        self.assertEqual(self.driver.execute("return window.__errors || ['sem coletor'];"), [])


if __name__ == "__main__":
    unittest.main()
