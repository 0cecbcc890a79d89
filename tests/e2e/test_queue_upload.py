"""The meeting uploader against the dev service, driven through lumo-cap flush: request order,
headers and bodies on the wire, refusals, re-send rounds, 401 and transient failures."""
import collections
import os
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import run_cap
from queue_folders import MeetingFolder, api_lines, record


def text(b):
    return b.decode("utf-8")


class UploadTest(PairedHomeCase):
    """One paired home shared by the tests; each test works on its own copy."""

    PREFIX = "lumo-q-"

    def flush(self, timeout=60):
        r = run_cap(["flush"], env=self.env, timeout=timeout)
        self.log = self.assert_nothing_accepted_twice()
        return r

    def assert_nothing_accepted_twice(self):
        """Within a run an accepted upload is never repeated, except blocks the service asked for
        again (each finish answer with `missing` allows one more of each)."""
        log = self.svc.requests()
        finishes = sum(1 for r in log if r["path"].endswith("/finish") and r["status"] == 200)
        accepted = collections.Counter(r["path"] for r in log if r["method"] == "PUT" and r["status"] == 200)
        for path, count in accepted.items():
            self.assertLessEqual(count, max(1, finishes), path)
        self.svc.clear_requests()
        return log

    def meeting_of(self, client_id):
        for m in self.svc.meetings():
            if m["create"].get("client_meeting_id") == client_id:
                return m
        raise AssertionError(f"no meeting created for {client_id}")

    def test_create_first_then_everything_in_recording_order_with_headers_and_bytes(self):
        f = MeetingFolder(self.queue, "c-order", record("c-order", chunks={"mic": 2, "system": 3}, frames=3))
        sent = {
            "system/1": f.block("system", 1), "system/2": f.block("system", 2), "system/3": f.block("system", 3),
            "mic/1": f.block("mic", 1, ext="wav"), "mic/2": f.block("mic", 2), "video/1": f.block("video", 1, ext="mp4"),
        }
        frames = {100: f.frame(100), 45000: f.frame(45000), 60000: f.frame(60000, w=1920, h=1080, changed=1)}
        with open(f.join("system", "000004.part"), "wb") as part:
            part.write(b"half-written")
        # The finish is refused once so the folder stays to be looked at.
        self.svc.fault(method="POST", path_prefix="/api/meetings/", status=409,
                       json_body={"error": {"message": "ainda não"}})

        r = self.flush()
        self.assertEqual(r.returncode, 1, r.stderr)
        err = text(r.stderr)
        self.assertIn("c-order: 9 arquivo(s) pendente(s)\n", err)
        self.assertIn(f"envio falhou: finish: HTTP 409: ainda não (fila mantida em {f.path})\n", err)
        self.assertTrue(err.endswith("Error: 1 reunião(ões) continuam na fila\n"), err)

        meeting = self.meeting_of("c-order")
        mid = meeting["meeting_id"]
        base = f"/api/meetings/{mid}"
        saved = f.read_record()
        self.assertEqual(saved["meeting_id"], mid)
        self.assertEqual(saved["url"], meeting["url"])
        self.assertEqual(meeting["create"], record("c-order")["create"])

        # Accepted blocks wait in enviados, accepted frames are gone, the .part was never sent.
        self.assertTrue(os.path.exists(f.join("enviados", "system", "000003.ogg")))
        self.assertTrue(os.path.exists(f.join("enviados", "mic", "000001.json")))
        self.assertEqual(os.listdir(f.join("frames")), [])
        self.assertTrue(os.path.exists(f.join("system", "000004.part")))

        stored = os.path.join(self.svc.storage, "meetings", mid)
        for key, data in sent.items():
            track, n = key.split("/")
            ext = {"system": "ogg", "mic": "wav" if n == "1" else "ogg", "video": "mp4"}[track]
            with open(os.path.join(stored, track, f"{int(n):06}.{ext}"), "rb") as got:
                self.assertEqual(got.read(), data, key)
        for ms, data in frames.items():
            with open(os.path.join(stored, "frames", f"{ms:08}.jpg"), "rb") as got:
                self.assertEqual(got.read(), data, ms)
        # The service keeps header values as the text it received.
        self.assertEqual(meeting["chunks"]["system"]["2"]["start_ms"], "30000")
        self.assertEqual(meeting["chunks"]["system"]["2"]["duration_ms"], "30000")
        self.assertEqual(meeting["chunks"]["system"]["2"]["speech_ratio"], "0.42")
        self.assertEqual(meeting["chunks"]["mic"]["1"]["content_type"], "audio/wav")
        self.assertEqual(meeting["chunks"]["video"]["1"]["content_type"], "video/mp4")
        self.assertEqual(meeting["frames"]["60000"]["w"], "1920")
        self.assertEqual(meeting["frames"]["60000"]["changed"], "1")

        # Second run: only the finish is left; then the folder goes away.
        r = self.flush()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(text(r.stdout), f"reunião enviada: {meeting['url']}\n")
        self.assertIn("c-order: 0 arquivo(s) pendente(s)\n", text(r.stderr))
        self.assertFalse(os.path.exists(f.path))
        meeting = self.meeting_of("c-order")
        self.assertEqual(meeting["finish_count"], 1)  # the refused one was answered by the fault
        self.assertEqual(meeting["finish"], {"chunks": {"mic": 2, "system": 3}, "duration_ms": 1800000,
                                             "ended_at": "2026-12-16T07:30:00.000Z", "frames": 3,
                                             "meta": {"tool": "lumo-cap"}})

    def test_request_order_on_the_wire(self):
        f = MeetingFolder(self.queue, "c-wire", record("c-wire"))
        f.block("system", 3)
        f.frame(60000)
        f.block("mic", 1)
        f.frame(59999)
        r = self.flush()
        self.assertEqual(r.returncode, 0, r.stderr)
        log = self.log
        mid = self.meeting_of("c-wire")["meeting_id"]
        self.assertEqual(api_lines(log), [
            "POST /api/meetings",
            f"PUT /api/meetings/{mid}/chunks/mic/1",
            f"PUT /api/meetings/{mid}/frames/59999",
            f"PUT /api/meetings/{mid}/chunks/system/3",
            f"PUT /api/meetings/{mid}/frames/60000",
            f"POST /api/meetings/{mid}/finish",
        ])
        put = log[1]
        self.assertEqual(put["headers"]["x-lumo-start-ms"], "0")
        self.assertEqual(put["headers"]["content-type"], "audio/ogg; codecs=opus")
        self.assertEqual(put["auth"].split(":")[0], "device")

    def test_refused_block_is_set_aside_and_the_finish_still_goes_out(self):
        f = MeetingFolder(self.queue, "c-refused", record("c-refused", chunks={"mic": 0, "system": 2}))
        f.block("system", 1)
        f.block("system", 2)
        self.svc.fault(method="PUT", status=422, json_body={"error": {"message": "bloco inválido"}})
        self.svc.fault(method="POST", path_prefix="/api/meetings/", status=503)  # keep the folder once
        self.svc.fault(method="POST", path_prefix="/api/meetings/", status=400,
                       json_body={"error": {"message": "pare"}})

        r = self.flush()
        self.assertEqual(r.returncode, 1)
        err = text(r.stderr)
        self.assertIn(f"\nenvio recusado ({f.join('system', '000001.ogg')}): HTTP 422: bloco inválido\n", err)
        self.assertIn("\nenvio: HTTP 503 ; nova tentativa em 1 s\n", err)
        self.assertTrue(os.path.exists(f.join("system", "000001.recusado")))
        self.assertTrue(os.path.exists(f.join("system", "000001.json")))
        self.assertTrue(os.path.exists(f.join("enviados", "system", "000002.ogg")))

        r = self.flush()
        self.assertEqual(r.returncode, 0, r.stderr)
        mid = self.meeting_of("c-refused")["meeting_id"]
        self.assertFalse(os.path.exists(f.path))
        self.assertEqual(self.meeting_of("c-refused")["finish_count"], 1)
        self.assertNotIn("1", self.meeting_of("c-refused")["chunks"]["system"])
        self.assertTrue(mid)

    def test_missing_blocks_are_resent_lost_ones_warned_and_the_folder_deleted_after_three_rounds(self):
        f = MeetingFolder(self.queue, "c-missing", record("c-missing", chunks={"mic": 1, "system": 2}))
        f.block("system", 1)
        block2 = f.block("system", 2)
        f.block("mic", 1)
        # Exactly the four finishes this run makes, so no later test sees a leftover answer.
        self.svc.missing(system=[2, 9], times=4)
        r = self.flush()
        self.assertEqual(r.returncode, 0, r.stderr)
        err = text(r.stderr)
        mid = self.meeting_of("c-missing")["meeting_id"]
        lines = api_lines(self.log)
        self.assertEqual(lines.count(f"PUT /api/meetings/{mid}/chunks/system/2"), 4)
        self.assertEqual(lines.count(f"PUT /api/meetings/{mid}/chunks/system/1"), 1)
        self.assertEqual(lines.count(f"PUT /api/meetings/{mid}/chunks/mic/1"), 1)
        self.assertEqual(lines.count(f"POST /api/meetings/{mid}/finish"), 4)
        self.assertEqual(err.count("\na nuvem pediu 1 bloco(s) de novo; reenviando\n"), 3)
        self.assertEqual(err.count("\naviso: a nuvem não tem estes blocos e eles não existem mais aqui: system 9\n"), 4)
        self.assertFalse(os.path.exists(f.path))
        with open(os.path.join(self.svc.storage, "meetings", mid, "system", "000002.ogg"), "rb") as got:
            self.assertEqual(got.read(), block2)

    def test_unauthorized_mid_upload_deletes_the_config_and_keeps_the_rest(self):
        f = MeetingFolder(self.queue, "c-401", record("c-401"))
        f.block("system", 1)
        f.block("system", 2)
        self.svc.fault(method="PUT", status=0)     # the first block goes through
        self.svc.fault(method="PUT", status=401)   # the second meets a revoked token
        r = self.flush()
        self.assertEqual(r.returncode, 1)
        err = text(r.stderr)
        self.assertIn("o servidor recusou o token deste dispositivo (401): rode lumo-cap login e depois lumo-cap flush\n",
                      err)
        self.assertTrue(err.endswith("Error: token recusado\n"), err)
        self.assertFalse(os.path.exists(self.config))
        self.assertTrue(os.path.exists(f.join("enviados", "system", "000001.ogg")))
        self.assertTrue(os.path.exists(f.join("system", "000002.ogg")))
        self.assertTrue(f.read_record()["meeting_id"])

        r = self.flush()
        self.assertEqual(r.returncode, 1)
        self.assertEqual(text(r.stderr), "Error: sem login: rode lumo-cap login antes do flush\n")

    def test_transient_failures_are_retried_without_loss_or_repeats(self):
        f = MeetingFolder(self.queue, "c-flaky", record("c-flaky", chunks={"mic": 0, "system": 2}))
        data = [f.block("system", 1), f.block("system", 2)]
        self.svc.fault(method="PUT", status=503, body="<html>fora do ar</html>", content_type="text/html")
        self.svc.fault(method="PUT", drop=True)
        r = self.flush()
        self.assertEqual(r.returncode, 0, r.stderr)
        err = text(r.stderr)
        self.assertEqual(err.count("\nenvio: HTTP 503 <html>fora do ar</html>; nova tentativa em 1 s\n"), 1)
        self.assertEqual(err.count("; nova tentativa em 2 s\n"), 1)
        mid = self.meeting_of("c-flaky")["meeting_id"]
        for n, block in enumerate(data, start=1):
            with open(os.path.join(self.svc.storage, "meetings", mid, "system", f"{n:06}.ogg"), "rb") as got:
                self.assertEqual(got.read(), block)
        self.assertFalse(os.path.exists(f.path))


if __name__ == "__main__":
    unittest.main()
