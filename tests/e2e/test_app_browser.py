"""The playback app (/app/) and the pairing page in headless Chromium, at a desktop width
(1366 px) and a phone width (390 px): the meeting list, one clock for both tracks, seeking by
timeline, thumbnail and keyboard, thumbnails that never overlap, a missing block labelled,
no script error. Screenshots are kept in <build>/test-artifacts/app_browser/."""
import base64
import io
import json
import math
import os
import struct
import unittest
import wave
import zipfile

from dev_service import DevService
from lumo_e2e import TempDir, wait_until
from test_account_browser import CHROMEDRIVER, CHROMIUM, ELEMENT, WebDriver

TITLE = "Revisão do trimestre"
BLOCK_MS = 30000
FRAMES_MS = [2000, 9000, 16000, 31000, 47000, 58000, 64000, 75000, 88000]
SPACE, RIGHT = "\ue00d", "\ue014"
# Collects what would show in the console as an error, from before the page's own script.
ERROR_TRAP = ("window.__errors = [];"
              "window.addEventListener('error', e => window.__errors.push(String(e.message)));"
              "window.addEventListener('unhandledrejection', e => window.__errors.push('rejeição: ' + e.reason));"
              "const ce = console.error; console.error = function () {"
              "  window.__errors.push(Array.from(arguments).join(' ')); return ce.apply(console, arguments); };")


def tone_block(freq_hz, seconds=30, rate=16000):
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * freq_hz * i / rate)))
                               for i in range(rate * seconds)))
    return buf.getvalue()


def artifacts():
    folder = os.path.join(os.environ.get("LUMO_BUILD_DIR") or "/tmp", "test-artifacts", "app_browser")
    os.makedirs(folder, exist_ok=True)
    return folder


@unittest.skipUnless(CHROMIUM and CHROMEDRIVER, "Chromium or chromedriver is not installed "
                     "(apt-get install chromium chromium-driver; see scripts/packages/browser.txt)")
class AppBrowserTest(unittest.TestCase):
    WIDTH = None

    @classmethod
    def setUpClass(cls):
        if cls.WIDTH is None:
            raise unittest.SkipTest("base class")
        cls.svc = DevService()
        cls.tmp = TempDir("lumo-app-browser-")
        try:
            cls.driver = WebDriver(cls.tmp.path, window_size=(cls.WIDTH, 900),
                                   extra_args=["--autoplay-policy=no-user-gesture-required"])
            cls.driver.cmd("POST", "/goog/cdp/execute",
                           {"cmd": "Page.addScriptToEvaluateOnNewDocument", "params": {"source": ERROR_TRAP}})
            # The viewport itself (a desktop window cannot be made narrower than 500 px); a
            # phone's, so the page's viewport declaration is what decides its layout width.
            cls.driver.cmd("POST", "/goog/cdp/execute", {"cmd": "Emulation.setDeviceMetricsOverride", "params": {
                "width": cls.WIDTH, "height": 900, "deviceScaleFactor": 1, "mobile": cls.WIDTH < 600}})
            cls.mid, cls.frames = cls.upload_meeting()
        except BaseException:
            if hasattr(cls, "driver"):
                cls.driver.quit()
            cls.svc.stop()
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.svc.stop()
        cls.tmp.cleanup()

    @classmethod
    def upload_meeting(cls):
        """A finished 1:30 meeting as the engine sends it: three blocks on each track but the
        microphone's second, lost; frames along the way (JPEGs painted by the browser)."""
        auth = {"Authorization": "Bearer " + cls.svc.pair_device()["device_token"]}
        _, _, body = cls.svc.http("POST", "/api/meetings", {"title": TITLE, "app": "teams", "platform": "teams-app",
                                                           "client_meeting_id": "c-app",
                                                           "started_at": "2026-12-16T13:05:00.000Z"}, headers=auth)
        mid = json.loads(body)["meeting_id"]
        for track, freq in (("system", 440), ("mic", 300)):
            for n in (1, 2, 3):
                if (track, n) == ("mic", 2):
                    continue
                status, _, _ = cls.svc.http("PUT", f"/api/meetings/{mid}/chunks/{track}/{n}", tone_block(freq), headers={
                    **auth, "Content-Type": "audio/wav", "X-Lumo-Start-Ms": str((n - 1) * BLOCK_MS),
                    "X-Lumo-Duration-Ms": str(BLOCK_MS), "X-Lumo-Speech-Ratio": "0.6"})
                assert status == 200, status
        cls.driver.get(cls.svc.url + "/app/")
        frames = {}
        for i, ms in enumerate(FRAMES_MS):
            data_url = cls.driver.execute(
                "const c = document.createElement('canvas'); c.width = 640; c.height = 360;"
                "const g = c.getContext('2d'); g.fillStyle = 'hsl(' + arguments[0] + ',60%,45%)';"
                "g.fillRect(0, 0, 640, 360); g.fillStyle = '#fff'; g.font = '64px sans-serif';"
                "g.fillText(arguments[1], 40, 200); return c.toDataURL('image/jpeg', 0.8);", i * 40, f"slide {i + 1}")
            frames[ms] = base64.b64decode(data_url.split(",", 1)[1])
            status, _, _ = cls.svc.http("PUT", f"/api/meetings/{mid}/frames/{ms}", frames[ms],
                                        headers={**auth, "Content-Type": "image/jpeg", "X-Lumo-Width": "640",
                                                 "X-Lumo-Height": "360"})
            assert status == 200, status
        status, _, _ = cls.svc.http("POST", f"/api/meetings/{mid}/finish",
                                    {"chunks": {"system": 3, "mic": 3}, "frames": len(FRAMES_MS),
                                     "duration_ms": 3 * BLOCK_MS}, headers=auth)
        assert status == 200, status
        return mid, frames

    # --- helpers ------------------------------------------------------------------------
    def shot(self, name):
        with open(os.path.join(artifacts(), f"{self.WIDTH}-{name}.png"), "wb") as f:
            f.write(self.driver.screenshot())

    def keys(self, *values):
        actions = []
        for v in values:
            actions += [{"type": "keyDown", "value": v}, {"type": "keyUp", "value": v}]
        self.driver.cmd("POST", "/actions", {"actions": [{"type": "key", "id": "teclado", "actions": actions}]})

    def state(self):
        return self.driver.execute("return window.lumoPlayer.state();")

    def assert_no_errors(self):
        self.assertEqual(self.driver.execute("return window.__errors || ['sem coletor'];"), [])

    def assert_fits_width(self):
        widths = self.driver.execute("return [window.innerWidth, document.documentElement.scrollWidth];")
        self.assertEqual(widths[0], self.WIDTH)
        self.assertLessEqual(widths[1], widths[0], "the page is wider than the window")

    def open_meeting(self):
        self.driver.get(self.svc.url + "/app/#" + self.mid)
        wait_until(lambda: self.driver.execute("return document.querySelectorAll('img.thumb').length > 0 && "
                                               "document.querySelector('.title').textContent === arguments[0];", TITLE),
                   timeout=15, what="the meeting page")

    # --- the list ------------------------------------------------------------------------
    def test_list_shows_the_meeting_and_leads_to_its_page(self):
        self.driver.get(self.svc.url + "/app/")
        title = self.driver.wait_find(f"article.meeting[id='{self.mid}'] h2.title", timeout=15)
        self.assertEqual(self.driver.text(title), TITLE)
        info = self.driver.text(self.driver.find(f"article.meeting[id='{self.mid}'] .info"))
        # Local time in Portuguese, the duration, the tracks and the state.
        self.assertIn("1:30", info)
        self.assertIn("microfone", info)
        self.assertIn("incompleta", info)
        self.assertIn("2026", info)
        self.assertNotIn("T13:05", info)
        self.assert_fits_width()
        self.shot("list")
        self.driver.click(self.driver.find(f"article.meeting[id='{self.mid}'] a"))
        wait_until(lambda: self.driver.execute("return location.hash;") == "#" + self.mid, timeout=5, what="navigation")
        self.driver.wait_find("#play", timeout=10)
        self.assert_no_errors()

    # --- the meeting page -------------------------------------------------------------------
    def test_one_clock_plays_both_tracks_and_seeks_by_timeline_thumbnail_and_keys(self):
        self.open_meeting()
        self.assertEqual(self.driver.text(self.driver.find("#duration")), "1:30")
        self.driver.click(self.driver.find("#play"))
        # Both tracks sound on one AudioContext, and the one clock advances.
        wait_until(lambda: (lambda s: s["playing"] and s["context"] == "running" and s["time_ms"] > 1200
                            and {x["track"] for x in s["sources"]} == {"system", "mic"})(self.state()),
                   timeout=20, interval=0.1, what="both tracks playing on one clock")
        s = self.state()
        self.assertEqual(s["gains"], {"system": 1, "mic": 1})
        self.assertNotEqual(self.driver.text(self.driver.find("#time")), "0:00")
        self.shot("playing")

        # Mute and solo act on the track gains.
        self.driver.click(self.driver.find(".track[data-track=mic] button.mute"))
        self.assertEqual(self.state()["gains"], {"system": 1, "mic": 0})
        self.driver.click(self.driver.find(".track[data-track=mic] button.mute"))
        self.driver.click(self.driver.find(".track[data-track=mic] button.solo"))
        self.assertEqual(self.state()["gains"], {"system": 0, "mic": 1})
        self.driver.click(self.driver.find(".track[data-track=mic] button.solo"))

        # Space pauses; → steps 5 s on the clock.
        self.keys(SPACE)
        wait_until(lambda: not self.state()["playing"], timeout=5, what="pause by Space")
        before = self.state()["time_ms"]
        self.keys(RIGHT)
        self.assertAlmostEqual(self.state()["time_ms"], before + 5000, delta=1)
        self.keys("\ue012")  # ←
        self.assertAlmostEqual(self.state()["time_ms"], before, delta=1)

        # A click in the middle of the timeline goes to the middle of the meeting.
        self.driver.click(self.driver.find(".lane[data-track=system]"))
        self.assertAlmostEqual(self.state()["time_ms"], 45000, delta=1500)

        # A thumbnail seeks to its frame and shows it large.
        thumbs = self.driver.cmd("POST", "/elements", {"using": "css selector", "value": "img.thumb"})
        last = thumbs[-1][ELEMENT]
        ms = int(self.driver.execute("return arguments[0].dataset.ms;", {ELEMENT: last}))
        self.driver.click(last)
        self.assertEqual(self.state()["time_ms"], ms)
        large = self.driver.execute("const f = document.getElementById('large');"
                                    "return [f.hidden, f.querySelector('img').getAttribute('src')];")
        self.assertFalse(large[0])
        self.assertTrue(large[1].endswith(f"/frames/{ms:08}.jpg"), large)

        # Space plays again from there.
        self.keys(SPACE)
        wait_until(lambda: self.state()["playing"] and self.state()["time_ms"] > ms + 300, timeout=15,
                   what="play by Space")
        self.keys(SPACE)
        self.assert_no_errors()

    def test_thumbnails_never_overlap_or_spill_and_the_lost_block_is_labelled(self):
        self.open_meeting()
        wait_until(lambda: self.driver.execute(
            "return Array.from(document.querySelectorAll('img.thumb')).every(i => i.complete);"), timeout=15,
            what="the thumbnails")
        boxes = self.driver.execute(
            "const s = document.getElementById('filmstrip').getBoundingClientRect();"
            "return {strip: [s.left, s.right, s.top, s.bottom], thumbs: Array.from(document.querySelectorAll('img.thumb'))"
            ".map(i => { const r = i.getBoundingClientRect(); return [r.left, r.right, r.top, r.bottom]; })};")
        thumbs = sorted(boxes["thumbs"])
        self.assertGreaterEqual(len(thumbs), 3)
        for a, b in zip(thumbs, thumbs[1:]):
            self.assertLessEqual(a[1], b[0], f"thumbnails overlap: {a} {b}")
        left, right, top, bottom = boxes["strip"]
        for t in thumbs:
            self.assertTrue(left <= t[0] and t[1] <= right and top <= t[2] and t[3] <= bottom, (t, boxes["strip"]))

        label = self.driver.text(self.driver.find(".lane[data-track=mic] .gap-label"))
        self.assertEqual(label, "faltam 0:30 do microfone")
        self.assertEqual(self.driver.execute("return document.querySelectorAll('.lane[data-track=system] .gap').length;"), 0)
        notice = self.driver.text(self.driver.find(".notice.incomplete"))
        self.assertIn("incompleta", notice)
        # Downloads: each track as one file, the frames as one archive.
        links = self.driver.execute("return Array.from(document.querySelectorAll('a.download'))"
                                    ".map(a => [a.dataset.kind, a.getAttribute('href')]);")
        self.assertEqual([k for k, _ in links], ["system", "mic", "frames"])
        status, headers, body = self.svc.http("GET", dict(links)["mic"])
        self.assertEqual(status, 200)
        self.assertIn("attachment", headers.get("Content-Disposition", ""))
        # One WAV on the meeting's clock: 90 s, the lost 30 s as silence.
        with wave.open(io.BytesIO(body)) as w:
            self.assertEqual(w.getnframes(), 16000 * 90)
            w.setpos(16000 * 45)
            self.assertEqual(set(w.readframes(1600)), {0})
        # The frames as one archive, byte for byte.
        status, _, body = self.svc.http("GET", dict(links)["frames"])
        self.assertEqual(status, 200)
        with zipfile.ZipFile(io.BytesIO(body)) as z:
            self.assertEqual(z.namelist(), [f"{ms:08}.jpg" for ms in FRAMES_MS])
            self.assertEqual({int(n[:8]): z.read(n) for n in z.namelist()}, self.frames)
        # The waveform's peaks come from the decoded blocks: 120 bins of 250 ms a block, at the
        # tone's level (6000 of 32768, so about 47 of 255).
        status, _, body = self.svc.http("GET", f"/app/api/meetings/{self.mid}/peaks/mic")
        peaks = json.loads(body)
        self.assertEqual([(b["n"], b["start_ms"], len(b["peaks"])) for b in peaks["blocks"]],
                         [(1, 0, 120), (3, 60000, 120)])
        self.assertTrue(all(44 <= p <= 50 for b in peaks["blocks"] for p in b["peaks"]), peaks["blocks"][0]["peaks"][:5])
        self.assert_fits_width()
        self.shot("meeting")
        self.assert_no_errors()


class DesktopTest(AppBrowserTest):
    WIDTH = 1366

    def test_a_meeting_being_recorded_grows_on_its_page_as_blocks_arrive(self):
        auth = {"Authorization": "Bearer " + self.svc.pair_device()["device_token"]}
        _, _, body = self.svc.http("POST", "/api/meetings", {"title": "Ao vivo", "app": "meet"}, headers=auth)
        mid = json.loads(body)["meeting_id"]

        def block(n):
            status, _, _ = self.svc.http("PUT", f"/api/meetings/{mid}/chunks/system/{n}", tone_block(500, seconds=2),
                                         headers={**auth, "Content-Type": "audio/wav", "X-Lumo-Speech-Ratio": "0.5",
                                                  "X-Lumo-Start-Ms": str((n - 1) * 2000), "X-Lumo-Duration-Ms": "2000"})
            self.assertEqual(status, 200)

        block(1)
        self.driver.get(self.svc.url + "/app/#" + mid)
        self.driver.wait_find(".notice.live", timeout=15)
        self.assertEqual(self.driver.text(self.driver.find("#duration")), "0:02")
        block(2)
        wait_until(lambda: self.driver.execute("return document.getElementById('duration').textContent;") == "0:04"
                   and self.driver.execute("return document.querySelectorAll('.lane .speech').length;") == 2,
                   timeout=20, interval=0.2, what="the page to show the new block")
        self.assertIn("gravando", self.driver.text(self.driver.find(".info .state")))
        self.assert_no_errors()


class PhoneTest(AppBrowserTest):
    WIDTH = 390

    def test_pairing_page_names_the_device_and_its_button_is_large(self):
        _, _, body = self.svc.http("POST", "/api/pair/start", {"device_name": "NOTEBOOK-ANA", "os": "Windows 11 22631",
                                                              "version": "0.3.5"})
        code = json.loads(body)["code"]
        self.driver.get(self.svc.url + "/pair?code=" + code)
        self.assertEqual(self.driver.text(self.driver.find("#device-name")), "NOTEBOOK-ANA")
        self.assertIn("Windows 11 22631", self.driver.text(self.driver.find("#device-os")))
        size = self.driver.execute("const r = document.getElementById('confirm').getBoundingClientRect();"
                                   "return [r.width, r.height, window.innerWidth];")
        self.assertGreaterEqual(size[1], 44)
        self.assertGreaterEqual(size[0], size[2] * 0.6)
        self.assert_fits_width()
        self.shot("pair")
        self.driver.click(self.driver.find("#confirm"))
        self.assertIn("Computador conectado", self.driver.text(self.driver.wait_find("#result.ok")))


del AppBrowserTest

if __name__ == "__main__":
    unittest.main()
