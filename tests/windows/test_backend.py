"""The win32 backend's GoogleTest program under Wine, with a command-line probe."""
import unittest

from wine_harness import run_wine, test_program

# Must match kArgumentProbe in win32_backend_test.cpp.
PROBE = "Reunião — ç 日本 \U0001F3A4 \"aspas\""


class BackendTest(unittest.TestCase):
    def test_backend_unit_tests_pass_under_wine(self):
        r = run_wine(test_program("win32_backend_test"), ["--gtest_brief=1", "--probe", PROBE], timeout=120)
        out = r.stdout.decode("utf-8", "replace")
        self.assertEqual(r.returncode, 0, (out + r.stderr.decode("utf-8", "replace"))[-4000:])
        self.assertIn("[  PASSED  ]", out)
        # The probe reached the program: the argument test ran instead of skipping.
        self.assertNotIn("SKIPPED", out)


if __name__ == "__main__":
    unittest.main()
