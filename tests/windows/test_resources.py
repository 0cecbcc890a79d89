"""What Explorer shows of the shipped files, read under Wine by resource_probe.exe: both
executables' version resources (GetFileVersionInfoW) and embedded manifests (RT_MANIFEST),
and the tray icons' frames. (Wine 8's shell link does not give a shortcut's AppUserModelID
back, so `resource_probe app-id` serves on Windows only.)"""
import os
import re
import unittest

from wine_harness import BUILD_DIR, CAP_EXE, SOURCE_DIR, run_wine, test_program, win_path

TRAY_EXE = os.path.join(BUILD_DIR, "src", "tray", "lumo", "lumo.exe")
PROBE = test_program("resource_probe")


def project_version():
    with open(os.path.join(SOURCE_DIR, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(lumo VERSION (\d+\.\d+\.\d+)", f.read()).group(1)


def probe(*args):
    r = run_wine(PROBE, list(args))
    return r.returncode, r.stdout.decode("utf-8", "replace")


@unittest.skipUnless(os.path.exists(PROBE) and os.path.exists(TRAY_EXE), "resource_probe.exe or lumo.exe missing")
class ResourcesUnderWineTest(unittest.TestCase):
    def test_version_resources_and_manifests(self):
        version = project_version()
        cases = [(CAP_EXE, "lumo-cap", "Gravador de reuniões do Brivan Lumo"), (TRAY_EXE, "lumo", "Brivan Lumo")]
        for exe, name, description in cases:
            with self.subTest(exe=name):
                status, out = probe("version", win_path(exe))
                self.assertEqual(status, 0, out)
                values = dict(line.split("=", 1) for line in out.splitlines())
                self.assertEqual(values, {
                    "ProductName": "Brivan Lumo", "CompanyName": "Brivan", "FileDescription": description,
                    "FileVersion": version, "ProductVersion": version, "OriginalFilename": name + ".exe",
                    "fixed": version + ".0"})
                status, manifest = probe("manifest", win_path(exe))
                self.assertEqual(status, 0, manifest)
                for want in ('level="asInvoker"', ">PerMonitorV2, PerMonitor</dpiAwareness>",
                             'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"',
                             'Id="{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"',
                             f'version="{version}.0"'):
                    self.assertIn(want, manifest)

    def test_each_tray_icon_has_its_own_small_and_large_frames(self):
        for group in (1, 2, 3):
            with self.subTest(group=group):
                status, out = probe("icon-sizes", win_path(TRAY_EXE), str(group))
                self.assertEqual(status, 0, out)
                frames = out.split()[1:]
                for px in (16, 20, 24, 32, 48):
                    self.assertIn(f"{px}x{px}:32", frames)


if __name__ == "__main__":
    unittest.main()
