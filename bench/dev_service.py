"""The dev service's costs, end to end over HTTP on 127.0.0.1 (run by scripts/bench):

1. upload cost per block as a meeting grows from 10 to 10,000 blocks (one keep-alive
   connection, 4 KiB blocks): the median of the first hundred against the last hundred;
2. waveform peaks: a 2-hour track's 240 Ogg Opus blocks of 30 s computed on first request,
   per block, for a music-like test tone (mostly CELT packets, the mic track) and for voice
   as the engine encodes it (SILK wideband, the system track);
3. the meeting page of a 2-hour meeting (240 blocks per track, 7,200 frames) in headless
   Chromium: from navigation start until the page answers to its controls; and the list with
   300 meetings.

    LUMO_DEV_SERVICE=build/linux/tools/dev-service/lumo-dev-service python3 bench/dev_service.py [upload] [peaks] [pages]

With no argument it runs all three parts. On a shared machine wall times swing with the load; the
peaks are also given as the service's own CPU time, which does not.
"""
import base64
import http.client
import json
import math
import os
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from dev_service import DevService  # noqa: E402
from lumo_e2e import TempDir, wait_until  # noqa: E402


class Client:
    """One keep-alive connection."""

    def __init__(self, url, auth):
        u = urllib.parse.urlsplit(url)
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=60)
        self.conn.connect()
        # http.client sends headers and body apart: without this, Nagle's wait on the delayed
        # ACK (40 ms) would be measured instead of the service.
        self.conn.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.auth = auth

    def call(self, method, path, body=None, headers=None):
        self.conn.request(method, path, body=body, headers={**self.auth, **(headers or {})})
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError(f"{method} {path}: {r.status} {data[:200]!r}")
        return data


def create(client, title):
    body = json.dumps({"title": title, "app": "teams", "started_at": "2026-12-16T13:00:00.000Z"}).encode()
    return json.loads(client.call("POST", "/api/meetings", body, {"Content-Type": "application/json"}))["meeting_id"]


def upload_cost(svc, auth, blocks=10000):
    client = Client(svc.url, auth)
    mid = create(client, "Custo por envio")
    body = b"OggS" + os.urandom(4092)
    times = []
    for n in range(1, blocks + 1):
        t0 = time.perf_counter()
        client.call("PUT", f"/api/meetings/{mid}/chunks/system/{n}", body,
                    {"Content-Type": "audio/ogg", "X-Lumo-Start-Ms": str((n - 1) * 30000)})
        times.append(time.perf_counter() - t0)
    first = statistics.median(times[10:110])
    last = statistics.median(times[-100:])
    print(f"upload per block: {first * 1e3:.3f} ms at 10-110 blocks, {last * 1e3:.3f} ms at 9,900-10,000 blocks "
          f"(ratio {last / first:.2f})", flush=True)


def opus_block(folder, voice=False):
    """30 s of a swept tone; `voice`: encoded as speech limited to wideband, the packets the
    engine's 16 kHz voice encoder makes."""
    wav = os.path.join(folder, "tone.wav")
    with wave.open(wav, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(b"".join(struct.pack("<h", int(6000 * math.sin(2 * math.pi * (200 + i % 7000 / 20) * i / 16000)))
                               for i in range(16000 * 30)))
    ogg = os.path.join(folder, "voice.ogg" if voice else "tone.ogg")
    # 4004 is OPUS_SET_MAX_BANDWIDTH, 1103 OPUS_BANDWIDTH_WIDEBAND.
    extra = ["--speech", "--set-ctl-int", "4004=1103"] if voice else []
    subprocess.run(["opusenc", "--quiet", "--bitrate", "24", *extra, wav, ogg], check=True)
    with open(ogg, "rb") as f:
        return f.read()


def audio_blocks(client, mid, blocks):
    """240 blocks of 30 s a track; `blocks`: the Ogg Opus block each track repeats."""
    for track, ogg in blocks.items():
        for n in range(1, 241):
            client.call("PUT", f"/api/meetings/{mid}/chunks/{track}/{n}", ogg,
                        {"Content-Type": "audio/ogg; codecs=opus", "X-Lumo-Start-Ms": str((n - 1) * 30000),
                         "X-Lumo-Duration-Ms": "30000", "X-Lumo-Speech-Ratio": "0.5"})


def two_hour_meeting(svc, auth, blocks, jpeg):
    client = Client(svc.url, auth)
    mid = create(client, "Reunião de duas horas")
    audio_blocks(client, mid, blocks)
    for ms in range(0, 7200 * 1000, 1000):
        client.call("PUT", f"/api/meetings/{mid}/frames/{ms}", jpeg, {"Content-Type": "image/jpeg"})
    client.call("POST", f"/api/meetings/{mid}/finish", json.dumps({"chunks": {"system": 240, "mic": 240},
                                                                    "frames": 7200}).encode(),
                {"Content-Type": "application/json"})
    return mid


def cpu_ms(pid):
    """User + system CPU time of a process so far, in ms (from /proc)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) * 1000 / os.sysconf("SC_CLK_TCK")


def peaks_cost(svc, auth, blocks):
    """Waveform peaks of a 2-hour meeting's tracks, first request and again."""
    mid = create(Client(svc.url, auth), "Picos")
    audio_blocks(Client(svc.url, auth), mid, blocks)
    client = Client(svc.url, {})
    for track, label in (("mic", "test tone"), ("system", "voice")):
        t0, c0 = time.perf_counter(), cpu_ms(svc.proc.pid)
        client.call("GET", f"/app/api/meetings/{mid}/peaks/{track}")
        first, cpu = time.perf_counter() - t0, cpu_ms(svc.proc.pid) - c0
        t0 = time.perf_counter()
        client.call("GET", f"/app/api/meetings/{mid}/peaks/{track}")
        cached = time.perf_counter() - t0
        print(f"peaks ({label}): 240 blocks of 30 s in {first * 1e3:.0f} ms on first request "
              f"({first / 240 * 1e3:.1f} ms a block), {cached * 1e3:.0f} ms cached; "
              f"service CPU {cpu / 240:.1f} ms a block", flush=True)


def main(parts):
    parts = set(parts) or {"upload", "peaks", "pages"}
    svc = DevService()
    tmp = TempDir("lumo-bench-devsvc-")
    driver = None
    try:
        auth = {"Authorization": "Bearer " + svc.pair_device()["device_token"]}
        if "upload" in parts:
            upload_cost(svc, auth)
        if parts & {"peaks", "pages"}:
            blocks = {"system": opus_block(tmp.path, voice=True), "mic": opus_block(tmp.path)}
        if "peaks" in parts:
            peaks_cost(svc, auth, blocks)
        if "pages" not in parts:
            return 0

        from test_account_browser import CHROMEDRIVER, CHROMIUM, WebDriver
        if not (CHROMIUM and CHROMEDRIVER):
            print("page: Chromium or chromedriver missing; skipped")
            return 0
        driver = WebDriver(tmp.path, window_size=(1366, 900))
        driver.get(svc.url + "/app/")
        jpeg = base64.b64decode(driver.execute(
            "const c = document.createElement('canvas'); c.width = 320; c.height = 180;"
            "const g = c.getContext('2d'); g.fillStyle = '#36c'; g.fillRect(0, 0, 320, 180);"
            "return c.toDataURL('image/jpeg', 0.8);").split(",", 1)[1])
        mid = two_hour_meeting(svc, auth, blocks, jpeg)

        for _ in range(300 - 2):
            create(Client(svc.url, auth), "Reunião")
        for label, url, key in (("meeting page (2 h, 240 blocks a track, 7,200 frames)", f"/app/#{mid}", "lumoReady"),
                                ("meeting list (300 meetings)", "/app/", "lumoListReady")):
            runs = []
            for _ in range(5):
                driver.get("about:blank")
                driver.get(svc.url + url)
                wait_until(lambda: driver.execute(f"return window.{key} || 0;") > 0, timeout=30, what=label)
                runs.append(driver.execute(f"return window.{key};"))
            print(f"{label}: interactive after {statistics.median(runs):.0f} ms (median of 5; "
                  f"{', '.join(f'{r:.0f}' for r in runs)})", flush=True)
        return 0
    finally:
        if driver:
            driver.quit()
        svc.stop()
        tmp.cleanup()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
