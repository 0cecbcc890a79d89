"""lumo-cap.exe's command line under Wine: usage, exit status and errors as on Linux."""
import os
import subprocess
import unittest

from wine_harness import (CAP_EXE, USAGE, TempDir, clean_env, run_cap, run_linux_cap, win_path)

# DLLs every Windows 10 installation has.
SYSTEM_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
    "msvcrt.dll", "ws2_32.dll", "crypt32.dll", "secur32.dll", "bcrypt.dll", "ntdll.dll", "shlwapi.dll",
    "normaliz.dll", "iphlpapi.dll", "wldap32.dll", "mmdevapi.dll", "avrt.dll", "d3d11.dll", "dxgi.dll",
    "mfplat.dll", "mfreadwrite.dll", "mf.dll", "propsys.dll", "uuid.dll", "combase.dll", "dwmapi.dll",
}


class EngineCliTest(unittest.TestCase):
    def test_no_argument_or_capitalised_word_prints_usage_on_stderr_and_exits_0(self):
        for args in ([], ["Record"]):
            with self.subTest(args=args):
                r = run_cap(args)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, b"")
                # Exact bytes: UTF-8 "TÍTULO", a bare "\n" ending.
                self.assertEqual(r.stderr.decode("utf-8"), USAGE)

    def test_errors_exit_1_with_the_same_text_as_the_linux_engine(self):
        # Bad input that every build rejects before touching the machine.
        cases = [
            ["record", "--rate", "abc"],
            ["record", "--rate", "99999999999"],
            ["record", "--secs", ""],
            ["record", "--fps", "x"],
            ["record", "--codec", "mp3"],
        ]
        for args in cases:
            with self.subTest(args=args):
                home = TempDir()
                try:
                    env = clean_env(LUMO_HOME=win_path(home.path))
                    win = run_cap(args, env=env)
                    lin = run_linux_cap(args, env=clean_env(LUMO_HOME=home.path))
                    self.assertEqual(win.returncode, 1, win.stderr)
                    self.assertTrue(win.stderr.startswith(b"Error: "), win.stderr)
                    self.assertEqual((win.returncode, win.stdout, win.stderr), (lin.returncode, lin.stdout, lin.stderr))
                finally:
                    home.cleanup()

    def test_the_engine_imports_only_system_dlls(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", CAP_EXE], capture_output=True, check=True,
                              timeout=60).stdout.decode()
        dlls = {line.split(":", 1)[1].strip().lower() for line in dump.splitlines()
                if line.strip().startswith("DLL Name:")}
        self.assertIn("kernel32.dll", dlls)
        self.assertEqual(sorted(d for d in dlls if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-")), [])
        # Windows N editions have no Media Foundation: a static import would stop the engine
        # from starting at all there.
        self.assertEqual(sorted(dlls & {"mfplat.dll", "mfreadwrite.dll", "mf.dll"}), [])

    def test_stop_file_present_at_start_still_lets_usage_exit_0(self):
        d = TempDir()
        try:
            stop = d.join("agent-stop")
            open(stop, "w").close()
            r = run_cap([], env=clean_env(LUMO_STOP_FILE=win_path(stop)))
            self.assertEqual(r.returncode, 0)
            self.assertEqual(r.stderr.decode("utf-8"), USAGE)
            self.assertTrue(os.path.exists(stop))
        finally:
            d.cleanup()


if __name__ == "__main__":
    unittest.main()
