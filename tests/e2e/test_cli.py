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


if __name__ == "__main__":
    unittest.main()
