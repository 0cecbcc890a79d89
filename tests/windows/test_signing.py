"""scripts/sign-windows on a copy of the built engine: with a throw-away certificate made here
the copy carries an Authenticode SHA-256 signature that `osslsigncode verify` accepts against
that certificate; without one the copy stays byte for byte unsigned and the script says so."""
import os
import shutil
import subprocess
import unittest

from wine_harness import CAP_EXE, SOURCE_DIR, TempDir, clean_env

SIGN = os.path.join(SOURCE_DIR, "scripts", "sign-windows")


def verify(exe, ca):
    return subprocess.run(["osslsigncode", "verify", "-CAfile", ca, "-in", exe], capture_output=True, timeout=120)


@unittest.skipUnless(os.path.exists(CAP_EXE) and shutil.which("osslsigncode") and shutil.which("openssl"),
                     "lumo-cap.exe, osslsigncode or openssl missing")
class SigningTest(unittest.TestCase):
    def setUp(self):
        self.dir = TempDir("lumo-sign-")
        self.addCleanup(self.dir.cleanup)
        self.cert, self.key = self.dir.join("cert.pem"), self.dir.join("key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", self.key,
                        "-out", self.cert, "-days", "2", "-subj", "/CN=Lumo assinatura de teste",
                        "-addext", "extendedKeyUsage=codeSigning"], check=True, capture_output=True, timeout=120)

    def sign(self, **env):
        exe = self.dir.join("lumo-cap.exe")
        shutil.copyfile(CAP_EXE, exe)
        r = subprocess.run(["bash", SIGN, exe], env=clean_env(**env), capture_output=True, timeout=300)
        return exe, r

    def test_signed_with_the_given_certificate_or_left_unsigned_and_said(self):
        cases = [
            ({"LUMO_SIGN_CERT": None, "LUMO_SIGN_KEY": None}, False,
             "sign-windows: lumo-cap.exe não assinado (LUMO_SIGN_CERT e LUMO_SIGN_KEY não definidos)\n"),
            ({"LUMO_SIGN_CERT": "cert", "LUMO_SIGN_KEY": "key"}, True,
             "sign-windows: lumo-cap.exe assinado (Authenticode SHA-256)\n"),
        ]
        for env, signed, said in cases:
            with self.subTest(signed=signed):
                env = {k: {"cert": self.cert, "key": self.key}.get(v) for k, v in env.items()}
                exe, r = self.sign(**env)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.decode("utf-8"), said)
                v = verify(exe, self.cert)
                self.assertEqual(v.returncode == 0, signed, v.stdout[-600:])
                with open(exe, "rb") as f, open(CAP_EXE, "rb") as g:
                    self.assertEqual(f.read() == g.read(), not signed)
                if signed:
                    out = subprocess.run(["osslsigncode", "extract-signature", "-in", exe, "-out",
                                          self.dir.join("sig.der")], capture_output=True, timeout=60)
                    self.assertEqual(out.returncode, 0, out.stderr)
                    dump = subprocess.run(["openssl", "pkcs7", "-inform", "DER", "-in", self.dir.join("sig.der"),
                                           "-print_certs", "-noout"], capture_output=True, timeout=60)
                    self.assertIn(b"Lumo assinatura de teste", dump.stdout)

    def test_only_half_of_the_pair_is_refused(self):
        exe, r = self.sign(LUMO_SIGN_CERT=self.cert)
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"defina LUMO_SIGN_CERT e LUMO_SIGN_KEY juntos", r.stderr)
        with open(exe, "rb") as f, open(CAP_EXE, "rb") as g:
            self.assertEqual(f.read(), g.read())


if __name__ == "__main__":
    unittest.main()
