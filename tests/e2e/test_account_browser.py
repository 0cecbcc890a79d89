"""A person confirms the pairing code in a real browser, and the meetings page shows a meeting.

Drives headless Chromium through chromedriver's W3C WebDriver API with a small stdlib client.
Skips only when Chromium or chromedriver is not installed (scripts/packages/browser.txt).
"""
import base64
import io
import json
import os
import select
import shutil
import socket
import struct
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request
import wave
import zlib

from dev_service import DevService, stop_process
from lumo_e2e import CAP, TempDir, wait_until

CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = shutil.which("chromedriver")
TESSERACT = shutil.which("tesseract")
ELEMENT = "element-6066-11e4-a52e-4f735466cecf"
TITLE = "Planejamento trimestral da equipe"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class WebDriver:
    """Just enough of W3C WebDriver: one session, navigation, elements, script, screenshot."""

    def __init__(self, profile_dir, window_size=(1280, 900), extra_args=()):
        self.port = free_port()
        self.log = open(os.path.join(profile_dir, "chromedriver.log"), "wb")
        self.proc = subprocess.Popen([CHROMEDRIVER, f"--port={self.port}"], stdout=self.log, stderr=subprocess.STDOUT)
        self.base = f"http://127.0.0.1:{self.port}"
        wait_until(self._ready, timeout=20, what="chromedriver")
        args = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-dev-shm-usage", f"--window-size={window_size[0]},{window_size[1]}",
                f"--user-data-dir={profile_dir}/profile", *extra_args]
        caps = {"capabilities": {"alwaysMatch": {"browserName": "chrome",
                                                 "goog:chromeOptions": {"binary": CHROMIUM, "args": args}}}}
        self.session = self._call("POST", "/session", caps, timeout=60)["sessionId"]

    def _ready(self):
        try:
            with urllib.request.urlopen(self.base + "/status", timeout=2) as r:
                return json.loads(r.read())["value"].get("ready")
        except (OSError, ValueError):
            return False

    def _call(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(f"WebDriver {method} {path}: {e.code} {e.read()[:500]!r}")

    def cmd(self, method, path, body=None):
        return self._call(method, f"/session/{self.session}{path}", body)

    def get(self, url):
        self.cmd("POST", "/url", {"url": url})

    def find(self, css):
        return self.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def wait_find(self, css, timeout=10):
        def attempt():
            found = self.cmd("POST", "/elements", {"using": "css selector", "value": css})
            return found[0][ELEMENT] if found else None
        return wait_until(attempt, timeout=timeout, interval=0.1, what=css)

    def click(self, element):
        self.cmd("POST", f"/element/{element}/click", {})

    def text(self, element):
        return self.cmd("GET", f"/element/{element}/text")

    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def screenshot(self):
        """The whole viewport as PNG bytes."""
        return base64.b64decode(self.cmd("GET", "/screenshot"))

    def quit(self):
        try:
            self._call("DELETE", f"/session/{self.session}", timeout=20)
        except (AssertionError, OSError):
            pass
        stop_process(self.proc)
        self.log.close()


def png_pixels(png):
    """(width, height, rows of RGB(A) bytes) of an 8-bit non-interlaced PNG, such as Chromium writes."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat = 8, b""
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        data = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, color, _, _, interlace = struct.unpack(">IIBBBBB", data)
            assert depth == 8 and color in (2, 6) and interlace == 0, (depth, color, interlace)
            bpp = 3 if color == 2 else 4
        elif kind == b"IDAT":
            idat += data
        pos += 12 + length
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        prev = line
    return width, height, bpp, rows


def tone_wav():
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"".join(struct.pack("<h", (i % 40 - 20) * 800) for i in range(16000)))
    return buf.getvalue()


@unittest.skipUnless(CHROMIUM and CHROMEDRIVER, "Chromium or chromedriver is not installed "
                     "(apt-get install chromium chromium-driver; see scripts/packages/browser.txt)")
class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = DevService()
        cls.tmp = TempDir("lumo-browser-")
        try:
            cls.driver = WebDriver(cls.tmp.path)
        except BaseException:
            cls.svc.stop()
            cls.tmp.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.driver.quit()
        cls.svc.stop()
        cls.tmp.cleanup()

    def test_pairing_is_confirmed_on_the_verify_page(self):
        home = tempfile.mkdtemp(prefix="lumo-home-", dir=self.tmp.path)
        proc = subprocess.Popen([CAP, "login"], env=self.svc.env(home), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        try:
            out = b""
            deadline = time.monotonic() + 20
            while b" e confirme o c" not in out:
                self.assertLess(time.monotonic(), deadline, f"no verify URL in {out!r}")
                ready, _, _ = select.select([proc.stdout], [], [], 0.5)
                if ready:
                    chunk = os.read(proc.stdout.fileno(), 4096)
                    self.assertTrue(chunk, f"login ended early: {out!r}")
                    out += chunk
            verify_url = out.decode().split("Abra ", 1)[1].split(" e confirme", 1)[0]
            code = out.decode().split("Código: ", 1)[1].split("\n", 1)[0]

            self.driver.get(verify_url)
            field = self.driver.find("#code")
            self.assertEqual(self.driver.execute("return arguments[0].value", {ELEMENT: field}), code)
            self.driver.click(self.driver.find("#confirm"))
            result = self.driver.wait_find("#result.ok")
            self.assertIn("Computador conectado", self.driver.text(result))

            rest, err = proc.communicate(timeout=20)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate(timeout=10)
        self.assertEqual(proc.returncode, 0, err)
        self.assertIn("conectado: Brivan Demo · Ana Souza", rest.decode())
        self.assertTrue(os.path.exists(os.path.join(home, "lumo", "config.json")))

    def test_meeting_review_plays_each_track_on_one_timeline(self):
        auth = {"Authorization": "Bearer " + self.svc.pair_device()["device_token"]}
        _, _, body = self.svc.http("POST", "/api/meetings", {"title": "Revisão da linha do tempo", "app": "teams",
                                                            "started_at": "2026-12-16T10:00:00.000Z"}, headers=auth)
        mid = json.loads(body)["meeting_id"]
        for track, n, ratio in (("system", 1, "0.8"), ("system", 2, "0.1"), ("mic", 1, "0.5")):
            status, _, _ = self.svc.http("PUT", f"/api/meetings/{mid}/chunks/{track}/{n}", tone_wav(), headers={
                **auth, "Content-Type": "audio/wav", "X-Lumo-Start-Ms": str((n - 1) * 1000),
                "X-Lumo-Duration-Ms": "1000", "X-Lumo-Speech-Ratio": ratio})
            self.assertEqual(status, 200)
        self.driver.get(self.svc.url + "/app/")
        jpeg_url = self.driver.execute(
            "const c = document.createElement('canvas'); c.width = 320; c.height = 180;"
            "const g = c.getContext('2d'); g.fillStyle = '#36c'; g.fillRect(0, 0, 320, 180);"
            "return c.toDataURL('image/jpeg', 0.8);")
        status, _, _ = self.svc.http("PUT", f"/api/meetings/{mid}/frames/1500",
                                     base64.b64decode(jpeg_url.split(",", 1)[1]),
                                     headers={**auth, "Content-Type": "image/jpeg"})
        self.assertEqual(status, 200)

        # The meeting's own page: one player for both tracks on one timeline.
        self.driver.get(self.svc.url + "/app/#" + mid)
        self.driver.wait_find("img.thumb", timeout=15)
        view = self.driver.execute(
            "const lanes = {};"
            "document.querySelectorAll('.lane').forEach(l => { lanes[l.dataset.track] = {"
            "  speech: Array.from(l.querySelectorAll('.speech')).map(r => r.title)}; });"
            "const p = window.lumoPlayer;"
            "return {lanes: lanes, players: document.querySelectorAll('#play').length,"
            "  blocks: {system: p.blocks.system.map(b => [b.src, b.start_ms]), mic: p.blocks.mic.map(b => [b.src, b.start_ms])},"
            "  total: p.durationMs, duration: document.getElementById('duration').textContent,"
            "  frame: document.querySelector('img.thumb').dataset.ms};")
        self.assertEqual(sorted(view["lanes"]), ["mic", "system"])
        self.assertEqual(view["players"], 1)
        self.assertEqual(view["lanes"]["system"]["speech"], ["fala 80%", "fala 10%"])
        self.assertEqual(view["lanes"]["mic"]["speech"], ["fala 50%"])
        # The second system block follows the first on the one clock.
        self.assertEqual([(src.rsplit("/", 1)[1], start) for src, start in view["blocks"]["system"]],
                         [("000001.wav", 0), ("000002.wav", 1000)])
        self.assertTrue(view["blocks"]["system"][0][0].startswith(f"/app/files/{mid}/system/"))
        self.assertEqual((view["total"], view["duration"], view["frame"]), (2000, "0:02", "1500"))
        wait_until(lambda: self.driver.execute("const i = document.querySelector('img.thumb');"
                                               "return i.complete && i.naturalWidth === 320;"),
                   timeout=10, what="the frame")
        png = self.driver.screenshot()
        shot = os.path.join(os.environ.get("LUMO_BUILD_DIR") or self.tmp.path, "app-review.png")
        with open(shot, "wb") as f:
            f.write(png)
        width, _, _, _ = png_pixels(png)
        self.assertGreater(width, 300)

    def test_meetings_page_shows_a_stored_meeting(self):
        # A device of our own, paired through the API, uploads a meeting with one audio block and one frame.
        auth = {"Authorization": "Bearer " + self.svc.pair_device()["device_token"]}
        _, _, body = self.svc.http("POST", "/api/meetings", {"title": TITLE, "app": "teams", "platform": "teams-app",
                                                            "started_at": "2026-12-16T09:00:00.000Z"}, headers=auth)
        mid = json.loads(body)["meeting_id"]
        status, _, _ = self.svc.http("PUT", f"/api/meetings/{mid}/chunks/system/1", tone_wav(),
                                     headers={**auth, "Content-Type": "audio/wav"})
        self.assertEqual(status, 200)
        self.driver.get(self.svc.url + "/app/")
        jpeg_url = self.driver.execute(
            "const c = document.createElement('canvas'); c.width = 320; c.height = 180;"
            "const g = c.getContext('2d'); g.fillStyle = '#2a6'; g.fillRect(0, 0, 320, 180);"
            "g.fillStyle = '#fff'; g.fillRect(40, 40, 120, 60); return c.toDataURL('image/jpeg', 0.8);")
        jpeg = base64.b64decode(jpeg_url.split(",", 1)[1])
        status, _, _ = self.svc.http("PUT", f"/api/meetings/{mid}/frames/1500", jpeg,
                                     headers={**auth, "Content-Type": "image/jpeg"})
        self.assertEqual(status, 200)

        self.driver.get(self.svc.url + "/app/")
        title = self.driver.wait_find(f"article[id='{mid}'] h2.title")
        self.assertEqual(self.driver.text(title), TITLE)
        # The audio block decodes in the browser, and on the meeting's page the thumbnail does.
        duration = self.driver.cmd("POST", "/execute/async", {"script": (
            "const done = arguments[arguments.length - 1];"
            "fetch(arguments[0]).then(r => r.arrayBuffer()).then(b => new AudioContext().decodeAudioData(b))"
            ".then(a => done(a.duration), e => done(String(e)));"), "args": [f"/app/files/{mid}/system/000001.wav"]})
        self.assertAlmostEqual(duration, 1.0, delta=0.1)
        self.driver.get(self.svc.url + "/app/#" + mid)
        wait_until(lambda: self.driver.execute("const i = document.querySelector('img.thumb');"
                                               "return !!i && i.complete && i.naturalWidth === 320;"),
                   timeout=10, what="the frame thumbnail")
        self.driver.get(self.svc.url + "/app/")
        title = self.driver.wait_find(f"article[id='{mid}'] h2.title")

        png = self.driver.screenshot()
        shot = os.path.join(self.tmp.path, "app.png")
        with open(shot, "wb") as f:
            f.write(png)
        if os.environ.get("LUMO_KEEP_SHOT"):
            shutil.copy(shot, os.environ["LUMO_KEEP_SHOT"])
        # The title is really painted: its own screenshot holds dark text pixels on the white page.
        width, height, bpp, rows = png_pixels(base64.b64decode(self.driver.cmd("GET", f"/element/{title}/screenshot")))
        self.assertGreater(width, 300)
        dark = sum(1 for row in rows for i in range(0, len(row), bpp) if row[i] < 100)
        self.assertGreater(dark, width * height // 50, "the title area is blank")
        if TESSERACT:
            ocr = subprocess.run([TESSERACT, shot, "-", "--psm", "3"], capture_output=True, timeout=60)
            self.assertEqual(ocr.returncode, 0, ocr.stderr)
            self.assertIn("Planejamento trimestral", ocr.stdout.decode("utf-8", "replace"))


if __name__ == "__main__":
    unittest.main()
