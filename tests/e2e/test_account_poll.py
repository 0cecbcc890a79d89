"""lumo-cap login while it polls: refusals, expiry and unanswered polls."""
import os
import unittest

from dev_service import LoginCase
from lumo_e2e import wait_until

HTML_503 = "<!DOCTYPE html><html><head><title>503 Service Unavailable</title></head><body>" + "manutenção " * 40 + "</body></html>"


def text(b):
    return b.decode("utf-8")


class LoginPollTest(LoginCase):
    def test_poll_refusals_end_the_login_with_their_message(self):
        cases = [
            ("expired code (410)", lambda code: self.svc.expire(code), "Error: o código expirou; rode lumo-cap login de novo\n"),
            ("401", lambda code: self.svc.fault(status=401, path_prefix="/api/pair/poll"), "Error: pareamento recusado (401)\n"),
            ("403 with a message", lambda code: self.svc.fault(status=403, json_body={"error": {"message": "bloqueado"}},
                                                          path_prefix="/api/pair/poll"),
             "Error: pareamento recusado: bloqueado\n"),
            ("approval without a token", lambda code: self.svc.approve(code, override={"device_token": None}),
             "Error: aprovado sem device_token\n"),
        ]
        for name, act, expected in cases:
            with self.subTest(name):
                proc, pairing = self.start_login()
                act(pairing["code"])
                code, out, err = self.finish(proc)
                self.assertEqual(code, 1)
                self.assertTrue(err.endswith(expected), err)
                self.assertFalse(os.path.exists(self.config))

    def test_unanswered_polls_are_reported_and_polling_goes_on(self):
        proc, pairing = self.start_login()
        self.svc.fault(count=1, drop=True, path_prefix="/api/pair/poll")
        self.svc.fault(count=1, status=503, body=HTML_503, content_type="text/html", path_prefix="/api/pair/poll")
        wait_until(lambda: len([q for q in self.svc.requests() if q["path"] == "/api/pair/poll"]) >= 2,
                   timeout=15, what="two failed polls")
        self.svc.approve(pairing["code"])
        code, out, err = self.finish(proc)
        self.assertEqual(code, 0, err)
        lines = err.splitlines()
        self.assertRegex(lines[1], r"^sem resposta do servidor \(.+\); tentando de novo$")
        self.assertEqual(lines[2], f"sem resposta do servidor (HTTP 503 {HTML_503[:200]}); tentando de novo")
        self.assertTrue(os.path.exists(self.config))


if __name__ == "__main__":
    unittest.main()
