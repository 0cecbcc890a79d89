"""lumo-cap login against the dev service: pairing, approval, refusals, cancellation."""
import json
import os
import signal
import unittest

from dev_service import LoginCase
from lumo_e2e import SimDesktop, run_cap

HTML_503 = "<!DOCTYPE html><html><head><title>503 Service Unavailable</title></head><body>" + "manutenção " * 40 + "</body></html>"


def text(b):
    return b.decode("utf-8")


class LoginTest(LoginCase):
    def test_approved_pairing_writes_a_config_whose_token_is_not_readable(self):
        self.svc.set_plan(video=True)
        r = self.svc.login(self.env)
        out, err = text(r.stdout), text(r.stderr)
        self.assertEqual(r.returncode, 0, err)
        pairing = self.svc.pairings()[-1]
        code = pairing["code"]
        self.assertEqual(pairing["start"], {"device_name": "SALA-01", "os": "Windows 10 0", "version": "0.3.5"})
        self.assertEqual(out, f"\nCódigo: {code[:3]}-{code[3:]}\n\nAbra {self.svc.url}/pair?code={code} e confirme o código.\n"
                              "conectado: Brivan Demo · Ana Souza · dispositivo SALA-01\n")
        self.assertEqual(err, "esperando a confirmação (Ctrl+C cancela)...\n")

        with open(self.config, encoding="utf-8") as f:
            raw = f.read()
        config = json.loads(raw)
        self.assertEqual(sorted(config), ["base_url", "device_id", "device_name", "org", "paired_at", "token_dpapi", "user"])
        self.assertEqual(raw, json.dumps(config, indent=2, sort_keys=True, ensure_ascii=False))
        self.assertEqual(config["base_url"], self.svc.url)
        self.assertEqual(config["device_id"], pairing["device_id"])
        self.assertRegex(config["paired_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        self.assertRegex(config["token_dpapi"], r"^[0-9a-f]+$")

        # The token the service handed out is sent back as a bearer token, and is nowhere on disk.
        st = run_cap(["status"], env=self.env)
        self.assertIn("plano:        pro · 1200 min/mês · vídeo sim\n", text(st.stdout))
        me = [q for q in self.svc.requests() if q["path"] == "/api/device/me"][-1]
        self.assertEqual(me["auth"], "device:" + config["device_id"])
        self.assertEqual(me["headers"]["user-agent"], "lumo-cap/0.3.5")

    def test_token_never_appears_in_the_output_or_on_disk(self):
        r = self.svc.login(self.env, override={"device_token": "segredo-do-dispositivo-1234567890"})
        self.assertEqual(r.returncode, 0, text(r.stderr))
        st = run_cap(["status"], env=self.env)
        lo = run_cap(["logout"], env=self.env)
        outputs = r.stdout + r.stderr + st.stdout + st.stderr + lo.stdout + lo.stderr
        self.assertNotIn(b"segredo-do-dispositivo", outputs)
        for root, _, files in os.walk(self.home.path):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                self.assertNotIn(b"segredo-do-dispositivo", data, name)
                self.assertNotIn("segredo-do-dispositivo".encode().hex().encode(), data, name)

    def test_a_new_pairing_names_the_current_connection_and_replaces_it_only_when_approved(self):
        self.assertEqual(self.svc.login(self.env).returncode, 0)
        with open(self.config, encoding="utf-8") as f:
            before = f.read()
        proc, pairing = self.start_login()
        self.svc.expire(pairing["code"])
        code, out, err = self.finish(proc)
        self.assertEqual(code, 1)
        self.assertTrue(err.startswith("já conectado como SALA-01; um novo pareamento substitui o atual\n"), err)
        with open(self.config, encoding="utf-8") as f:
            self.assertEqual(f.read(), before)

    def test_ctrl_c_while_waiting_cancels_without_touching_the_config(self):
        proc, _ = self.start_login()
        proc.send_signal(signal.SIGINT)
        code, out, err = self.finish(proc, timeout=10)
        self.assertEqual(code, 1)
        self.assertTrue(err.endswith("Error: cancelado\n"), err)
        self.assertFalse(os.path.exists(self.config))

    def test_start_failures(self):
        unreachable = self.svc.env(self.home.path, LUMO_URL="http://127.0.0.1:9")
        r = run_cap(["login"], env=unreachable)
        self.assertEqual(r.returncode, 1)
        self.assertRegex(text(r.stderr), r"^Error: não consegui falar com http://127.0.0.1:9: .+\n$")

        cases = [
            ({"status": 503, "body": HTML_503, "content_type": "text/html"},
             f"Error: não consegui falar com {self.svc.url}: HTTP 503 {HTML_503[:200]}\n"),
            ({"status": 400, "body": ""}, f"Error: não consegui falar com {self.svc.url}: HTTP 400 \n"),
            ({"status": 401}, f"Error: {self.svc.url} recusou o pareamento\n"),
            ({"status": 200, "body": "isto não é JSON", "content_type": "text/plain"}, "Error: resposta sem code\n"),
            ({"status": 200, "json_body": {"code": 123456}}, "Error: resposta sem code\n"),
        ]
        for fault, expected in cases:
            with self.subTest(fault=fault):
                self.svc.fault(path_prefix="/api/pair/start", **fault)
                r = run_cap(["login"], env=self.env)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(text(r.stderr), expected)

    def test_code_display_and_verify_url_fallback(self):
        stop = os.path.join(self.home.path, "agent-stop")
        open(stop, "w").close()
        env = self.svc.env(self.home.path, LUMO_STOP_FILE=stop, COMPUTERNAME=None)
        cases = [("ABC123", "ABC-123"), ("ABCDE", "ABCDE"), ("ABCDEFG", "ABCDEFG"), ("ÁBCDE", "ÁB-CDE"),
                 ("ABÁÇ", "ABÁÇ")]
        for code, shown in cases:
            with self.subTest(code=code):
                self.svc.fault(path_prefix="/api/pair/start", status=200, json_body={"code": code, "pair_id": 1})
                r = run_cap(["login"], env=env)
                self.assertEqual(r.returncode, 1)
                self.assertEqual(text(r.stdout), f"\nCódigo: {shown}\n\nAbra {self.svc.url} e confirme o código.\n")
                self.assertTrue(text(r.stderr).endswith("Error: cancelado\n"))
        start = [q for q in self.svc.requests() if q["path"] == "/api/pair/start"][-1]
        self.assertEqual(start["json"]["device_name"], "Windows")

    def test_system_is_announced_from_the_build_number(self):
        stop = os.path.join(self.home.path, "agent-stop")
        open(stop, "w").close()
        desk = SimDesktop()
        self.addCleanup(desk.cleanup)
        cases = [({}, "Windows 10 0"), ({"os": {"current_build": "22631"}}, "Windows 11 22631"),
                 ({"os": {"current_build": "19045"}}, "Windows 10 19045"),
                 ({"os": {"current_build": 22631}}, "Windows 10 0"),
                 ({"os": {"current_build": "22631 (beta)"}}, "Windows 10 0")]
        for desktop, announced in cases:
            with self.subTest(desktop=desktop):
                desk.write(desktop)
                r = run_cap(["login"], env=self.svc.env(self.home.path, LUMO_STOP_FILE=stop,
                                                        LUMO_SIM_DESKTOP=desk.path))
                self.assertEqual(r.returncode, 1)
                start = [q for q in self.svc.requests() if q["path"] == "/api/pair/start"][-1]
                self.assertEqual(start["json"]["os"], announced)


if __name__ == "__main__":
    unittest.main()
