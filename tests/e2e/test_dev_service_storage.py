"""The dev service's storage: killed during uploads and started again on the same folder, and
the bad requests it must refuse without storing anything or going down."""
import concurrent.futures
import hashlib
import http.client
import json
import os
import random
import socket
import threading
import unittest
import urllib.parse

from dev_service import DevService
from lumo_e2e import TempDir, wait_until


def put(url, path, body, headers, timeout=60):
    """(status, body) of one PUT on its own connection; status 0 when the connection broke."""
    u = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(u.hostname, u.port, timeout=timeout)
    try:
        conn.request("PUT", path, body=body, headers=headers)
        r = conn.getresponse()
        return r.status, r.read()
    except (OSError, http.client.HTTPException):
        return 0, b""
    finally:
        conn.close()


def raw_request(url, data, timeout=10):
    """Sends `data` as is on one connection; the answer's status line and body, or "" when the
    service closed without answering."""
    u = urllib.parse.urlsplit(url)
    with socket.create_connection((u.hostname, u.port), timeout=timeout) as s:
        s.sendall(data)
        got = b""
        try:
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
        except socket.timeout:
            pass
    return got.decode("latin-1")


class StorageCase(unittest.TestCase):
    def setUp(self):
        self.dir = TempDir("lumo-devsvc-store-")
        self.addCleanup(self.dir.cleanup)
        self.storage = self.dir.join("storage")

    def start(self, args=()):
        svc = DevService(storage=self.storage, args=args)
        self.addCleanup(svc.stop)
        return svc

    def device(self, svc):
        approved = svc.pair_device()
        return {"Authorization": "Bearer " + approved["device_token"]}

    def create(self, svc, auth, body):
        status, _, data = svc.http("POST", "/api/meetings", body, headers=auth)
        self.assertEqual(status, 200, data)
        return json.loads(data)


class KilledDuringUploadsTest(StorageCase):
    def test_killed_during_200_concurrent_uploads_keeps_every_acknowledged_block_whole(self):
        svc = self.start()
        auth = self.device(svc)
        meeting = self.create(svc, auth, {"client_meeting_id": "c-kill", "title": "Revisão"})
        mid = meeting["meeting_id"]
        rng = random.Random(25)
        bodies = {}
        for n in range(1, 201):
            track = "system" if n % 2 else "mic"
            bodies[(track, n)] = b"OggS" + rng.randbytes(rng.randrange(20_000, 400_000))
        acked, lock = set(), threading.Lock()

        def upload(key):
            track, n = key
            status, _ = put(svc.url, f"/api/meetings/{mid}/chunks/{track}/{n}", bodies[key],
                            {**auth, "Content-Type": "audio/ogg; codecs=opus", "X-Lumo-Start-Ms": str((n - 1) * 30000),
                             "X-Lumo-Duration-Ms": "30000"})
            if status == 200:
                with lock:
                    acked.add(key)
            return status

        pool = concurrent.futures.ThreadPoolExecutor(max_workers=40)
        futures = [pool.submit(upload, key) for key in bodies]
        # Killed once part of the uploads is acknowledged and the rest is still under way.
        wait_until(lambda: len(acked) >= 40, timeout=120, interval=0.01, what="40 acknowledged uploads")
        svc.kill()
        statuses = [f.result(timeout=120) for f in futures]
        pool.shutdown()
        self.assertIn(0, statuses, "every upload finished before the kill: the test proved nothing")
        acknowledged = set(acked)

        again = self.start()
        served = 0
        for (track, n), body in bodies.items():
            status, _, data = again.http("GET", f"/app/files/{mid}/{track}/{n:06}.ogg", timeout=30)
            if (track, n) in acknowledged:
                self.assertEqual(status, 200, (track, n))
            if status == 200:
                served += 1
                # Acknowledged or not, what is served is the whole upload, never part of it.
                self.assertEqual(hashlib.sha256(data).hexdigest(), hashlib.sha256(body).hexdigest(), (track, n))
            else:
                self.assertEqual(status, 404, (track, n))
        self.assertGreaterEqual(served, len(acknowledged))
        record = [m for m in again.meetings() if m["meeting_id"] == mid][0]
        listed = {(t, int(n)) for t in record["chunks"] for n in record["chunks"][t]}
        self.assertTrue(acknowledged <= listed)
        for track, blocks in record["chunks"].items():
            for n, block in blocks.items():
                self.assertEqual(block["bytes"], len(bodies[(track, int(n))]))
        # No temporary file is left to be mistaken for data.
        self.assertEqual(os.listdir(os.path.join(self.storage, "tmp")), [])

        # The device and the meeting outlive the restart: its token still works, and the same
        # create is still the same meeting.
        status, _, _ = again.http("GET", "/api/device/me", headers=auth)
        self.assertEqual(status, 200)
        self.assertEqual(self.create(again, auth, {"client_meeting_id": "c-kill", "title": "Revisão"}), meeting)
        record = [m for m in again.meetings() if m["meeting_id"] == mid][0]
        self.assertEqual(record["create_count"], 2)
        self.assertEqual(len(again.meetings()), 1)

    def test_nothing_secret_reaches_the_storage_folder(self):
        svc = self.start()
        start = json.loads(svc.http("POST", "/api/pair/start", {"device_name": "PC", "os": "Windows 11"})[2])
        svc.approve(code=start["code"])
        approved = json.loads(svc.http("POST", "/api/pair/poll", {"pair_id": start["pair_id"],
                                                                   "poll_secret": start["poll_secret"]})[2])
        svc.stop()
        for root, _, files in os.walk(self.storage):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                for secret in (approved["device_token"], start["poll_secret"]):
                    self.assertNotIn(secret.encode(), data, name)


class BadInputTest(StorageCase):
    def setUp(self):
        super().setUp()
        self.svc = self.start(args=["--max-body-mb", "1"])
        self.auth = self.device(self.svc)
        self.mid = self.create(self.svc, self.auth, {"title": "Entrada ruim"})["meeting_id"]
        self.before = self.svc.meetings()

    def assert_nothing_stored_and_up(self):
        self.assertEqual(self.svc.meetings(), self.before)
        status, _, _ = self.svc.http("GET", "/api/device/me", headers=self.auth)
        self.assertEqual(status, 200, "the service went down")
        self.assertEqual(os.listdir(os.path.join(self.storage, "tmp")), [])

    def test_bad_requests_get_a_clear_error_and_store_nothing(self):
        ogg = {"Content-Type": "audio/ogg; codecs=opus"}
        jpeg = {"Content-Type": "image/jpeg"}
        m = f"/api/meetings/{self.mid}"
        cases = [
            ("malformed create", "POST", "/api/meetings", b"{\"title\": ", {"Content-Type": "application/json"}, 400),
            ("create that is not an object", "POST", "/api/meetings", b"[1,2]", {"Content-Type": "application/json"},
             400),
            ("finish that is not JSON", "POST", f"{m}/finish", b"<html>", {"Content-Type": "application/json"}, 400),
            ("block as HTML", "PUT", f"{m}/chunks/system/1", b"OggS", {"Content-Type": "text/html"}, 415),
            ("block without a type", "PUT", f"{m}/chunks/mic/1", b"OggS", {}, 415),
            ("video block as audio", "PUT", f"{m}/chunks/video/1", b"....ftyp", ogg, 415),
            ("frame as audio", "PUT", f"{m}/frames/1000", b"\xff\xd8x", ogg, 415),
            ("frame that is not a JPEG", "PUT", f"{m}/frames/1000", b"GIF89a", jpeg, 400),
            ("block number 0", "PUT", f"{m}/chunks/system/0", b"OggS", ogg, 400),
            ("block number past six digits", "PUT", f"{m}/chunks/system/1000000", b"OggS", ogg, 400),
            ("frame time past eight digits", "PUT", f"{m}/frames/100000000", b"\xff\xd8x", jpeg, 400),
            ("unknown track", "PUT", f"{m}/chunks/screen/1", b"OggS", ogg, 404),
            ("unknown meeting", "PUT", "/api/meetings/mtg-000000/chunks/system/1", b"OggS", ogg, 404),
            ("meeting id too long", "PUT", f"/api/meetings/{'a' * 300}/chunks/system/1", b"OggS", ogg, 404),
            ("meeting id with a dot", "PUT", "/api/meetings/a.b/chunks/system/1", b"OggS", ogg, 404),
            ("body over the limit", "PUT", f"{m}/chunks/system/2", b"OggS" + b"\0" * (1 << 20), ogg, 413),
        ]
        for what, method, path, body, headers, expected in cases:
            with self.subTest(what):
                status, _, data = self.svc.http(method, path, body, headers={**self.auth, **headers})
                self.assertEqual(status, expected, data[:200])
                if expected != 413:
                    self.assertTrue(json.loads(data)["error"]["message"], data)
                self.assert_nothing_stored_and_up()

    def test_paths_with_dot_dot_reach_no_file(self):
        # Sent raw: a client library would fold the dots away before sending.
        for path in (f"/app/files/{self.mid}/system/../../../dev-service.sqlite3",
                     f"/app/files/{self.mid}/../{self.mid}/system/000001.ogg",
                     f"/api/meetings/{self.mid}/chunks/system/../../../../control/shutdown",
                     "/app/files/..%2f..%2fdev-service.sqlite3"):
            with self.subTest(path):
                answer = raw_request(self.svc.url, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
                status = int(answer.split(" ", 2)[1]) if answer.startswith("HTTP/") else 0
                self.assertIn(status, (400, 401, 404), answer[:200])
                self.assertNotIn("SQLite format", answer)
                self.assert_nothing_stored_and_up()

    def test_client_gone_mid_body_stores_nothing(self):
        token = self.auth["Authorization"]
        head = (f"PUT /api/meetings/{self.mid}/chunks/system/3 HTTP/1.1\r\nHost: x\r\nAuthorization: {token}\r\n"
                f"Content-Type: audio/ogg\r\nContent-Length: 500000\r\n\r\n").encode()
        u = urllib.parse.urlsplit(self.svc.url)
        with socket.create_connection((u.hostname, u.port), timeout=10) as s:
            s.sendall(head + b"OggS" + b"\1" * 100_000)
        # The block never appears, and the same upload sent whole afterwards is taken.
        self.assert_nothing_stored_and_up()
        status, _, _ = self.svc.http("GET", f"/app/files/{self.mid}/system/000003.ogg")
        self.assertEqual(status, 404)
        body = b"OggS" + b"\2" * 500
        status, _, _ = self.svc.http("PUT", f"/api/meetings/{self.mid}/chunks/system/3", body,
                                     headers={**self.auth, "Content-Type": "audio/ogg"})
        self.assertEqual(status, 200)
        self.assertEqual(self.svc.http("GET", f"/app/files/{self.mid}/system/000003.ogg")[2], body)


if __name__ == "__main__":
    unittest.main()
