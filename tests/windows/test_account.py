"""login, status and logout of lumo-cap.exe under Wine against the dev service on 127.0.0.1:
the device token sealed with DPAPI, CurrentBuild read from the registry, libcurl on Winsock."""
import json
import os
import sys
import unittest

from wine_harness import CAP_EXE, SOURCE_DIR, TempDir, clean_env, run_cap, start_wine, win_path

# Appended, not prepended: tests/e2e has test modules of the same names as these.
sys.path.append(os.path.join(SOURCE_DIR, "tests", "e2e"))
from dev_service import DevService  # noqa: E402

SECRET = "segredo-do-dispositivo-windows-0123456789"


def text(b):
    return b.decode("utf-8")


class AccountTest(unittest.TestCase):
    def setUp(self):
        self.svc = DevService()
        self.addCleanup(self.svc.stop)
        self.home = TempDir("lumo-home-")
        self.addCleanup(self.home.cleanup)
        self.env = clean_env(LUMO_URL=self.svc.url, LUMO_HOME=win_path(self.home.join("lumo")))
        self.config = self.home.join("lumo", "config.json")

    def login(self, override=None):
        known = len(self.svc.pairings())
        p = start_wine(CAP_EXE, ["login"], env=self.env)
        try:
            pairing = self.svc.wait_for_pairing(timeout=60, skip=known)
            self.svc.approve(code=pairing["code"], override=override)
            out, err = p.communicate(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.communicate(timeout=10)
        return p.returncode, text(out), text(err), pairing

    def test_login_status_logout_with_the_token_sealed_by_dpapi(self):
        status, out, err, pairing = self.login()
        self.assertEqual(status, 0, err)
        code = pairing["code"]
        self.assertIn(f"\nCódigo: {code[:3]}-{code[3:]}\n", out)
        self.assertRegex(out, r"\nconectado: Brivan Demo · Ana Souza · dispositivo .+\n$")
        # The OS text comes from the registry's CurrentBuild, not the fallback.
        self.assertRegex(pairing["start"]["os"], r"^Windows 1[01] [1-9]\d*$")

        with open(self.config, encoding="utf-8") as f:
            config = json.load(f)
        self.assertEqual(sorted(config), ["base_url", "device_id", "device_name", "org", "paired_at", "token_dpapi",
                                          "user"])
        self.assertRegex(config["token_dpapi"], r"^([0-9a-f]{2})+$")

        # status opens the blob again: the service sees the token as this device's bearer.
        st = run_cap(["status"], env=self.env, timeout=60)
        self.assertEqual(st.returncode, 0, st.stderr)
        self.assertIn("plano:", text(st.stdout))
        me = [q for q in self.svc.requests() if q["path"] == "/api/device/me"]
        self.assertTrue(me)
        self.assertEqual(me[-1]["auth"], "device:" + config["device_id"])
        self.assertTrue(me[-1]["headers"]["user-agent"].startswith("lumo-cap/"))

        lo = run_cap(["logout"], env=self.env, timeout=60)
        self.assertEqual(lo.returncode, 0, lo.stderr)
        self.assertFalse(os.path.exists(self.config))
        after = run_cap(["status"], env=self.env, timeout=60)
        self.assertEqual(after.returncode, 0, after.stderr)
        self.assertTrue(text(after.stdout).startswith("sem login"), after.stdout)

    def test_a_known_token_is_nowhere_on_disk_raw_or_hex(self):
        # The service only accepts tokens it issued, so this one cannot be used afterwards.
        status, _, err, _ = self.login(override={"device_token": SECRET})
        self.assertEqual(status, 0, err)
        with open(self.config, encoding="utf-8") as f:
            config = json.load(f)
        self.assertGreater(len(bytes.fromhex(config["token_dpapi"])), len(SECRET))
        for root, _, files in os.walk(self.home.path):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    data = f.read()
                self.assertNotIn(SECRET.encode(), data, name)
                self.assertNotIn(SECRET.encode().hex().encode(), data, name)


if __name__ == "__main__":
    unittest.main()
