"""lumo-cap <command> --help and lumo-cap --version: text on standard output, exit 0, and
nothing of the command itself is done; the usage text for a missing or unknown word stays."""
import json
import os
import subprocess
import unittest

from lumo_e2e import CAP, USAGE, TempDir, base_env

COMMANDS = ["login", "logout", "status", "flush", "list", "record", "detect", "frames"]


class HelpTest(unittest.TestCase):
    def setUp(self):
        self.home = TempDir("lumo-help-")
        self.addCleanup(self.home.cleanup)
        # A connected home and a service that cannot be reached: a command that ran would fail
        # or change the configuration.
        self.config = self.home.join("lumo", "config.json")
        os.makedirs(os.path.dirname(self.config))
        with open(self.config, "w", encoding="utf-8") as f:
            json.dump({"token_dpapi": "00", "org": {"name": "Brivan Demo"}, "user": {"name": "Ana Souza"}}, f)
        self.env = base_env(LUMO_HOME=self.home.join("lumo"), HOME=self.home.path, LUMO_URL="http://127.0.0.1:9")

    def run_cap(self, args, timeout=20):
        # In the home folder: a command that ran instead of explaining itself writes there.
        return subprocess.run([CAP, *args], env=self.env, cwd=self.home.path, capture_output=True, timeout=timeout)

    def test_each_command_explains_itself_and_does_nothing_else(self):
        for command in COMMANDS:
            for args in ([command, "--help"], [command, "-h"], [command, "--system", "--help"]):
                with self.subTest(args=args):
                    r = self.run_cap(args)
                    self.assertEqual((r.returncode, r.stderr), (0, b""))
                    text = r.stdout.decode("utf-8")
                    self.assertTrue(text.startswith(f"uso: lumo-cap {command}"), text)
                    self.assertGreater(len(text.splitlines()), 2, text)
        self.assertTrue(os.path.exists(self.config))
        self.assertEqual(sorted(os.listdir(self.home.path)), ["lumo"])
        self.assertEqual(os.listdir(self.home.join("lumo")), ["config.json"])

    def test_record_help_names_every_option(self):
        text = self.run_cap(["record", "--help"]).stdout.decode("utf-8")
        for option in ("--process", "--pid", "--system", "--auto", "--no-mic", "--no-frames", "--no-video",
                       "--window", "--fps", "--secs", "--rate", "--codec", "--offline", "--out", "--out-root",
                       "--keep-local"):
            self.assertRegex(text, rf"\n  {option}\b", option)

    def test_version(self):
        r = self.run_cap(["--version"])
        self.assertEqual((r.returncode, r.stdout, r.stderr), (0, b"lumo-cap 0.3.5\n", b""))

    def test_usage_is_unchanged_without_a_known_command(self):
        for args in (["--help"], ["-h"], ["ajuda", "--help"], []):
            with self.subTest(args=args):
                r = self.run_cap(args)
                self.assertEqual((r.returncode, r.stdout, r.stderr.decode("utf-8")), (0, b"", USAGE))


if __name__ == "__main__":
    unittest.main()
