"""The dev service listening beyond loopback: its pages need the password's sign-in, its API
keeps needing device tokens, and the password is kept only as an Argon2id hash."""
import http.client
import json
import os
import subprocess
import unittest
import urllib.parse

from dev_service import DEV_SERVICE, DevService
from lumo_e2e import TempDir

PASSWORD = "cavalo correto bateria 25"


def local_addresses():
    """This machine's IPv4 addresses other than loopback (from the kernel's routing table)."""
    found = []
    try:
        with open("/proc/net/fib_trie", encoding="ascii") as f:
            lines = f.read().splitlines()
    except OSError:
        return found
    for i, line in enumerate(lines[1:], start=1):
        if "/32 host LOCAL" in line:
            addr = lines[i - 1].strip().lstrip("|-+ ").strip()
            if not addr.startswith("127.") and addr not in found:
                found.append(addr)
    return found


def request(host, port, method, path, body=None, headers=None):
    """(status, headers, body) of one request; redirects are not followed."""
    conn = http.client.HTTPConnection(host, port, timeout=30)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, {k.lower(): v for k, v in r.getheaders()}, r.read()
    finally:
        conn.close()


class SignInTest(unittest.TestCase):
    def setUp(self):
        addresses = local_addresses()
        if not addresses:
            self.skipTest("this machine has no address other than loopback")
        self.remote = addresses[0]
        self.dir = TempDir("lumo-devsvc-signin-")
        self.addCleanup(self.dir.cleanup)
        self.storage = self.dir.join("storage")

    def start(self, password=PASSWORD):
        env = dict(os.environ)
        env.pop("LUMO_DEV_PASSWORD", None)
        if password is not None:
            env["LUMO_DEV_PASSWORD"] = password
        svc = DevService(storage=self.storage, args=["--host", "0.0.0.0"], env=env)
        self.addCleanup(svc.stop)
        self.port = urllib.parse.urlsplit(svc.url).port
        return svc

    def from_outside(self, method, path, **kw):
        return request(self.remote, self.port, method, path, **kw)

    def sign_in(self, password, next_path="/app/"):
        form = urllib.parse.urlencode({"password": password, "next": next_path})
        return self.from_outside("POST", "/signin", body=form,
                                 headers={"Content-Type": "application/x-www-form-urlencoded"})

    def test_pages_need_the_password_from_outside_and_the_api_a_token(self):
        svc = self.start()
        approved = svc.pair_device()
        auth = {"Authorization": "Bearer " + approved["device_token"]}
        status, _, data = svc.http("POST", "/api/meetings", {"title": "Fora"}, headers=auth)
        mid = json.loads(data)["meeting_id"]
        svc.http("PUT", f"/api/meetings/{mid}/frames/0", b"\xff\xd8frame", headers={**auth, "Content-Type": "image/jpeg"})

        # Without a session: pages lead to the sign-in form, everything else answers 401.
        for path in ("/app/", "/", f"/pair?code={'ABC123'}"):
            with self.subTest(path):
                status, headers, _ = self.from_outside("GET", path)
                self.assertEqual(status, 303)
                self.assertEqual(headers["location"], "/signin?next=" + urllib.parse.quote(path, safe=""))
        for method, path in (("GET", f"/app/files/{mid}/frames/00000000.jpg"), ("POST", "/pair/confirm")):
            with self.subTest(path):
                self.assertEqual(self.from_outside(method, path, body=b"" if method == "POST" else None)[0], 401)
        self.assertEqual(self.from_outside("GET", "/api/device/me")[0], 401)
        self.assertEqual(self.from_outside("GET", "/api/device/me", headers=auth)[0], 200)
        self.assertEqual(self.from_outside("GET", "/control/meetings")[0], 403)
        status, _, page = self.from_outside("GET", "/signin?next=%2Fapp%2F")
        self.assertEqual(status, 200)
        self.assertIn(b'type="password"', page)

        # A wrong password gets no session; the right one leads back to the page asked for.
        status, headers, page = self.sign_in("senha errada")
        self.assertEqual(status, 401)
        self.assertNotIn("set-cookie", headers)
        self.assertIn("Senha incorreta.", page.decode())
        status, headers, _ = self.sign_in(PASSWORD, next_path="//evil.example/")
        self.assertEqual((status, headers["location"]), (303, "/app/"))
        status, headers, _ = self.sign_in(PASSWORD, next_path=f"/app/#{mid}")
        self.assertEqual((status, headers["location"]), (303, f"/app/#{mid}"))
        cookie = headers["set-cookie"].split(";")[0]
        self.assertIn("HttpOnly", headers["set-cookie"])
        self.assertEqual(self.from_outside("GET", "/app/", headers={"Cookie": cookie})[0], 200)
        status, _, data = self.from_outside("GET", f"/app/files/{mid}/frames/00000000.jpg", headers={"Cookie": cookie})
        self.assertEqual((status, data), (200, b"\xff\xd8frame"))
        self.assertEqual(self.from_outside("GET", "/app/", headers={"Cookie": "lumo_session=" + "0" * 64})[0], 303)
        # On loopback, as before: no sign-in.
        self.assertEqual(svc.http("GET", "/app/")[0], 200)

    def test_password_is_kept_only_as_an_argon2id_hash_and_survives_a_restart(self):
        self.start().stop()
        with open(os.path.join(self.storage, "password.argon2id"), "rb") as f:
            kept = f.read()
        self.assertTrue(kept.startswith(b"$argon2id$"), kept)
        self.assertNotIn(PASSWORD.encode(), kept)
        self.assertEqual(os.stat(os.path.join(self.storage, "password.argon2id")).st_mode & 0o777, 0o600)
        for root, _, files in os.walk(self.storage):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(PASSWORD.encode(), f.read(), name)
        # Started again without the password: the saved hash is used.
        self.start(password=None)
        self.assertEqual(self.sign_in(PASSWORD)[0], 303)
        self.assertEqual(self.sign_in("outra")[0], 401)

    def test_a_session_outlives_a_restart(self):
        svc = self.start()
        status, headers, _ = self.sign_in(PASSWORD)
        self.assertEqual(status, 303)
        cookie = headers["set-cookie"].split(";")[0]
        self.assertIn("Max-Age=", headers["set-cookie"])
        self.assertEqual(self.from_outside("GET", "/app/", headers={"Cookie": cookie})[0], 200)
        svc.stop()

        self.start(password=None)
        # The same cookie opens the pages and their files after the restart; one never issued
        # (or a session cookie changed by a character) still leads to the sign-in form.
        status, _, page = self.from_outside("GET", "/app/", headers={"Cookie": cookie})
        self.assertEqual(status, 200)
        self.assertIn(b"<html", page)
        self.assertEqual(self.from_outside("GET", "/app/api/meetings", headers={"Cookie": cookie})[0], 200)
        changed = cookie[:-1] + ("0" if cookie[-1] != "0" else "1")
        for other in ("lumo_session=" + "ab" * 32, changed, ""):
            with self.subTest(other):
                status, headers, _ = self.from_outside("GET", "/app/", headers={"Cookie": other} if other else {})
                self.assertEqual(status, 303)
                self.assertTrue(headers["location"].startswith("/signin?"), headers["location"])
        # The session is kept as a hash: the cookie's value is nowhere in the storage folder.
        secret = cookie.split("=", 1)[1].encode()
        for root, _, files in os.walk(self.storage):
            for name in files:
                with open(os.path.join(root, name), "rb") as f:
                    self.assertNotIn(secret, f.read(), name)

    def test_beyond_loopback_without_a_password_does_not_start(self):
        env = dict(os.environ)
        env.pop("LUMO_DEV_PASSWORD", None)
        r = subprocess.run([DEV_SERVICE, "--host", "0.0.0.0", "--port", "0", "--storage", self.storage],
                           stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("exige uma senha", r.stderr.decode())
        self.assertEqual(r.stdout, b"")


if __name__ == "__main__":
    unittest.main()
