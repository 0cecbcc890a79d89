"""The engine as shipped: lumo embeds exactly the stripped engine (which every end-to-end test
runs), and the debug information it lost sits in the build folder under its build id, where a
symbolizer resolves the shipped engine's addresses."""
import os
import re
import subprocess
import unittest

from lumo_e2e import BUILD_DIR, CAP

TRAY = os.environ.get("LUMO_TRAY", "")
UNSTRIPPED = os.environ.get("LUMO_CAP_UNSTRIPPED", "")


def sections(path):
    out = subprocess.run(["readelf", "-S", "-W", path], capture_output=True, text=True, check=True, timeout=60).stdout
    return set(re.findall(r"\]\s+(\.\S+)", out))


def build_id(path):
    out = subprocess.run(["readelf", "-n", path], capture_output=True, text=True, check=True, timeout=60).stdout
    found = re.search(r"Build ID: ([0-9a-f]+)", out)
    if not found:
        raise AssertionError(f"{path} has no build id")
    return found.group(1)


class ShippedEngine(unittest.TestCase):
    def setUp(self):
        if not (TRAY and UNSTRIPPED):
            self.skipTest("LUMO_TRAY or LUMO_CAP_UNSTRIPPED is not set (run through ctest)")

    def test_the_tray_embeds_the_stripped_engine_byte_for_byte(self):
        with open(CAP, "rb") as f:
            engine = f.read()
        with open(TRAY, "rb") as f:
            tray = f.read()
        at = tray.find(engine)
        self.assertGreaterEqual(at, 0, "the stripped engine is not inside lumo")
        self.assertEqual(tray.find(engine, at + 1), -1)
        self.assertNotIn(".debug_info", sections(CAP))
        self.assertNotIn(".symtab", sections(CAP))
        self.assertIn(".debug_info", sections(UNSTRIPPED))
        # The tray's own code and data are small beside the engine it carries.
        self.assertLess(len(tray) - len(engine), len(engine))

    def test_debug_information_is_found_by_build_id_and_resolves_the_shipped_engine(self):
        bid = build_id(CAP)
        self.assertEqual(bid, build_id(UNSTRIPPED))
        debug = os.path.join(BUILD_DIR, "debug", ".build-id", bid[:2], bid[2:] + ".debug")
        self.assertTrue(os.path.exists(debug), debug)
        self.assertEqual(build_id(debug), bid)
        self.assertIn(".debug_info", sections(debug))
        # lumo itself ships stripped the same way.
        self.assertNotIn(".debug_info", sections(TRAY))
        tray_id = build_id(TRAY)
        tray_debug = os.path.join(BUILD_DIR, "debug", ".build-id", tray_id[:2], tray_id[2:] + ".debug")
        self.assertIn(".debug_info", sections(tray_debug))
        # An address of the shipped engine (its entry's first instruction, as a crash report of
        # main would give it) resolves to the source file and line through the debug file.
        symbols = subprocess.run(["nm", "-C", debug], capture_output=True, text=True, check=True, timeout=60).stdout
        main = re.search(r"^([0-9a-f]+) T main$", symbols, re.M)
        self.assertIsNotNone(main, "no main in the debug file")
        where = subprocess.run(["addr2line", "-f", "-e", debug, "0x" + main.group(1)], capture_output=True, text=True,
                               check=True, timeout=60).stdout.splitlines()
        self.assertEqual(where[0], "main")
        self.assertRegex(where[1], r"src/main/main\.cpp:\d+")
        # A debugger given the shipped engine finds the debug file by itself (the directory set
        # before the file is read).
        gdb = subprocess.run(["gdb", "-nx", "-batch", "-ex", f"set debug-file-directory {BUILD_DIR}/debug",
                              "-ex", f"file {CAP}", "-ex", "info line *0x" + main.group(1)],
                             capture_output=True, text=True, timeout=120)
        self.assertRegex(gdb.stdout, r'Line \d+ of ".*main\.cpp"', gdb.stdout + gdb.stderr)


if __name__ == "__main__":
    unittest.main()
