"""The dev service itself: its API, control requests, request log and storage."""
import json
import os
import unittest

from dev_service import DevService


class DevServiceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.svc = DevService()

    @classmethod
    def tearDownClass(cls):
        cls.svc.stop()

    def setUp(self):
        self.svc.clear_faults()
        self.svc.clear_requests()

    def paired_token(self):
        return self.svc.pair_device()

    def test_repeated_create_from_the_same_device_is_the_same_meeting(self):
        first = {"Authorization": "Bearer " + self.paired_token()["device_token"]}
        second = {"Authorization": "Bearer " + self.paired_token()["device_token"]}

        def create(auth, body):
            status, _, data = self.svc.http("POST", "/api/meetings", body, headers=auth)
            self.assertEqual(status, 200, data)
            return json.loads(data)

        a = create(first, {"client_meeting_id": "c-dup", "title": "A"})
        self.assertEqual(create(first, {"client_meeting_id": "c-dup", "title": "A"}), a)
        # Another device, or another client id, or none at all: a meeting of its own.
        others = [create(second, {"client_meeting_id": "c-dup"}), create(first, {"client_meeting_id": "c-other"}),
                  create(first, {"title": "sem id"}), create(first, {"title": "sem id"})]
        self.assertEqual(len({m["meeting_id"] for m in others} | {a["meeting_id"]}), 5)
        record = [m for m in self.svc.meetings() if m["meeting_id"] == a["meeting_id"]][0]
        self.assertEqual(record["create_count"], 2)

    def test_meeting_upload_is_stored_and_logged_in_order_without_the_token(self):
        approved = self.paired_token()
        auth = {"Authorization": "Bearer " + approved["device_token"]}
        status, _, body = self.svc.http("POST", "/api/meetings", {"title": "Planejamento"}, headers=auth)
        self.assertEqual(status, 200)
        mid = json.loads(body)["meeting_id"]
        status, _, _ = self.svc.http("PUT", f"/api/meetings/{mid}/chunks/system/1", b"OggS....",
                                     headers={**auth, "Content-Type": "audio/ogg; codecs=opus",
                                              "X-Lumo-Start-Ms": "0", "X-Lumo-Duration-Ms": "30000"})
        self.assertEqual(status, 200)
        status, _, _ = self.svc.http("PUT", f"/api/meetings/{mid}/frames/1500", b"\xff\xd8jpeg",
                                     headers={**auth, "Content-Type": "image/jpeg", "X-Lumo-Width": "640"})
        self.assertEqual(status, 200)
        self.svc.missing(system=[2], times=1)
        status, _, body = self.svc.http("POST", f"/api/meetings/{mid}/finish", {"frames": 1}, headers=auth)
        self.assertEqual(json.loads(body)["missing"], {"system": [2]})
        status, _, body = self.svc.http("POST", f"/api/meetings/{mid}/finish", {"frames": 1}, headers=auth)
        self.assertNotIn("missing", json.loads(body))

        folder = os.path.join(self.svc.storage, "meetings", mid)
        with open(os.path.join(folder, "system", "000001.ogg"), "rb") as f:
            self.assertEqual(f.read(), b"OggS....")
        with open(os.path.join(folder, "frames", "00001500.jpg"), "rb") as f:
            self.assertEqual(f.read(), b"\xff\xd8jpeg")
        meeting = [m for m in self.svc.meetings() if m["meeting_id"] == mid][0]
        self.assertEqual(meeting["chunks"]["system"]["1"]["start_ms"], "0")
        self.assertEqual(meeting["finish_count"], 2)

        log = self.svc.requests()
        self.assertEqual([(r["method"], r["path"]) for r in log][-5:], [
            ("POST", "/api/meetings"), ("PUT", f"/api/meetings/{mid}/chunks/system/1"),
            ("PUT", f"/api/meetings/{mid}/frames/1500"), ("POST", f"/api/meetings/{mid}/finish"),
            ("POST", f"/api/meetings/{mid}/finish")])
        self.assertEqual(log[-4]["headers"]["x-lumo-duration-ms"], "30000")
        self.assertTrue(all(r["auth"].startswith("device:") for r in log[-5:]))
        with open(os.path.join(self.svc.storage, "requests.jsonl"), encoding="utf-8") as f:
            stored = f.read()
        self.assertNotIn(approved["device_token"], stored)
        self.assertNotIn(approved["device_token"], json.dumps(log))

    def test_revoked_token_and_foreign_meeting_are_refused(self):
        a = self.paired_token()
        b = self.paired_token()
        _, _, body = self.svc.http("POST", "/api/meetings", {"title": "x"},
                                   headers={"Authorization": "Bearer " + a["device_token"]})
        mid = json.loads(body)["meeting_id"]
        status, _, _ = self.svc.http("POST", f"/api/meetings/{mid}/finish", {},
                                     headers={"Authorization": "Bearer " + b["device_token"]})
        self.assertEqual(status, 404)
        self.svc.revoke(device_id=a["device_id"])
        status, _, _ = self.svc.http("GET", "/api/device/me", headers={"Authorization": "Bearer " + a["device_token"]})
        self.assertEqual(status, 401)
        status, _, _ = self.svc.http("GET", "/api/device/me", headers={"Authorization": "Bearer " + b["device_token"]})
        self.assertEqual(status, 200)

    def test_faults_answer_the_next_matching_requests_then_stop(self):
        self.svc.fault(count=2, status=503, body="<html>fora</html>", content_type="text/html",
                       path_prefix="/api/device/")
        codes = [self.svc.http("GET", "/api/device/me")[0] for _ in range(3)]
        self.assertEqual(codes, [503, 503, 401])
        self.assertEqual([r.get("fault", False) for r in self.svc.requests()], [True, True, False])

    def test_control_api_rejects_unknown_requests(self):
        status, _, _ = self.svc.http("POST", "/control/nothing", {})
        self.assertEqual(status, 404)
        status, _, _ = self.svc.http("POST", "/control/pairings/approve", {"code": "ZZZZZZ"})
        self.assertEqual(status, 404)


if __name__ == "__main__":
    unittest.main()
