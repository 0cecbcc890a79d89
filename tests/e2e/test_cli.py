"""The engine's command line: usage text, exit status, the stop file and interrupts."""
import os
import signal
import subprocess
import unittest

from lumo_e2e import CAP, USAGE, TempDir, base_env, run_cap


class UsageTest(unittest.TestCase):
    def test_no_argument_or_unknown_word_prints_usage_on_stderr_and_exits_0(self):
        for args in ([], ["Record"], ["recorD"], ["ajuda"]):
            with self.subTest(args=args):
                r = run_cap(args)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                self.assertEqual(r.stderr.decode("utf-8"), USAGE)

    def test_usage_ignores_a_stop_file_that_is_already_there(self):
        d = TempDir()
        try:
            stop = d.join("agent-stop")
            open(stop, "w").close()
            r = run_cap([], env=base_env(LUMO_STOP_FILE=stop))
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr.decode("utf-8"), USAGE)
            self.assertTrue(os.path.exists(stop))
        finally:
            d.cleanup()



class MalformedNumberTest(unittest.TestCase):
    CASES = [
        (["record", "--rate", "48k", "--system"], "invalid digit found in string"),
        (["record", "--secs", "", "--system"], "cannot parse integer from empty string"),
        (["record", "--rate", "99999999999", "--system"], "number too large to fit in target type"),
        (["record", "--fps", "rápido", "--system"], "invalid float literal"),
        (["frames", "--fps", "", "--window", "x"], "cannot parse float from empty string"),
        (["frames", "--secs", "-3", "--window", "x"], "invalid digit found in string"),
    ]

    def test_each_malformed_number_is_reported_with_status_1_and_nothing_written(self):
        for args, message in self.CASES:
            with self.subTest(args=args):
                d = TempDir()
                try:
                    r = subprocess.run([CAP, *args], env=base_env(LUMO_HOME=d.join("home")), cwd=d.path,
                                       capture_output=True, timeout=30)
                    self.assertEqual(r.returncode, 1)
                    self.assertEqual(r.stdout, b"")
                    self.assertEqual(r.stderr.decode("utf-8"), f"Error: {message}\n")
                    self.assertEqual(os.listdir(d.path), [])
                finally:
                    d.cleanup()


if __name__ == "__main__":
    unittest.main()
