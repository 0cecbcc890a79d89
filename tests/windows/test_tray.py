"""lumo.exe under Wine: installation into the prefix, the registry values read back with
`wine reg query`, a second instance, the notification icon found on a screenshot of the
virtual display by its colours, a click that opens the menu, and removal answered Yes; then,
against the dev service, a pairing whose address Wine's browser receives, the balloon window,
the engine's output appended to the tray's log, the icon added again after "TaskbarCreated",
and "Sair" chosen from the menu.

Wine 8 without a tray manager draws notification icons in a small "Wine System Tray" window
near the top-left corner; `xdotool` clicks on it reach the icon's callback message.
"""
import os
import shutil
import subprocess
import sys
import time
import unittest

from wine_harness import BUILD_DIR, CAP_EXE, SOURCE_DIR, TempDir, clean_env, reg, run_wine, test_program

# Appended, not prepended: tests/e2e has test modules of the same names as these.
sys.path.append(os.path.join(SOURCE_DIR, "tests", "e2e"))
from dev_service import DevService  # noqa: E402
from lumo_e2e import wait_until  # noqa: E402

TRAY_EXE = os.path.join(BUILD_DIR, "src", "tray", "lumo", "lumo.exe")
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrivanLumo"
# The grey picture (not connected): its two exact colours (tools/icons/make_icons.py).
GREY_BACK = (0x4A, 0x4A, 0x4A)
GREY_MARK = (0xB4, 0xB4, 0xB4)
# The normal picture (connected, waiting for a meeting).
NORMAL_BACK = (0x12, 0x24, 0x3A)
NORMAL_MARK = (0x5C, 0xC8, 0xFF)
TRAY_REGION = (0, 0, 400, 200)
PROBE = test_program("tray_probe")
VK_UP, VK_RETURN = 0x26, 0x0D


def wine_env():
    # No service to reach: a pairing fails at once instead of waiting on the network.
    return clean_env(LUMO_URL="http://127.0.0.1:9",
                     WINEDLLOVERRIDES=os.environ.get("WINEDLLOVERRIDES", "") + ";winemenubuilder.exe=d")


def wait_for(predicate, timeout, what):
    return wait_until(predicate, timeout=timeout, interval=0.2, what=what)


def screenshot():
    """The root window as (width, height, rgb bytes)."""
    xwd = subprocess.run(["xwd", "-root", "-silent"], capture_output=True, timeout=30, check=True).stdout
    ppm = subprocess.run(["convert", "xwd:-", "ppm:-"], input=xwd, capture_output=True, timeout=30,
                         check=True).stdout
    # P6 header: magic, width, height, maxval, separated by white space; "#" starts a comment.
    fields, pos = [], 0
    while len(fields) < 4:
        while ppm[pos:pos + 1].isspace():
            pos += 1
        if ppm[pos:pos + 1] == b"#":
            pos = ppm.index(b"\n", pos) + 1
            continue
        end = pos
        while not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[pos:end])
        pos = end
    width, height = int(fields[1]), int(fields[2])
    return width, height, ppm[pos + 1:pos + 1 + width * height * 3]


def find_colour(shot, colour, region=None):
    width, height, data = shot
    x0, y0, x1, y1 = region or (0, 0, width, height)
    target = bytes(colour)
    hits = []
    for y in range(y0, y1):
        row = data[(y * width + x0) * 3:(y * width + x1) * 3]
        at = row.find(target)
        while at != -1:
            if at % 3 == 0:
                hits.append((x0 + at // 3, y))
            at = row.find(target, at + 1)
    return hits


def icon_centre(back_colour, mark_colour):
    """Where the icon with these two colours is in Wine's tray window, or None."""
    shot = screenshot()
    back = find_colour(shot, back_colour, TRAY_REGION)
    mark = find_colour(shot, mark_colour, TRAY_REGION)
    if len(back) < 20 or len(mark) < 10:
        return None
    return sum(p[0] for p in back) // len(back), sum(p[1] for p in back) // len(back)


def user_profile():
    r = run_wine("cmd", ["/c", "echo", "%USERPROFILE%"], env=wine_env())
    win = r.stdout.decode("utf-8", "replace").strip()
    # C:\users\<name> inside the prefix.
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *win.split("\\")[1:])


def reg_query(key, value=None):
    args = ["query", key] + (["/v", value] if value else [])
    return run_wine("reg", args, env=wine_env())


@unittest.skipUnless(os.path.exists(TRAY_EXE) and os.path.exists(PROBE) and shutil.which("xdotool")
                     and shutil.which("xwd"), "lumo.exe, tray_probe.exe, xdotool or xwd missing")
class TrayUnderWineTest(unittest.TestCase):
    def test_install_icon_menu_second_instance_and_removal(self):
        downloads = TempDir("lumo-download-")
        self.addCleanup(downloads.cleanup)
        setup = downloads.join("lumo.exe")
        shutil.copyfile(TRAY_EXE, setup)
        profile = user_profile()
        install = os.path.join(profile, "AppData", "Local", "Programs", "Lumo")
        env = wine_env()

        r = subprocess.run(["wine", setup], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=120)
        self.assertEqual(r.returncode, 0)
        with open(os.path.join(install, "lumo-cap.exe"), "rb") as f, open(CAP_EXE, "rb") as g:
            self.assertEqual(f.read(), g.read())
        with open(os.path.join(install, "lumo.exe"), "rb") as f, open(TRAY_EXE, "rb") as g:
            self.assertEqual(f.read(), g.read())
        link = os.path.join(profile, "AppData", "Roaming", "Microsoft", "Windows", "Start Menu", "Programs",
                            "Brivan Lumo.lnk")
        self.assertTrue(os.path.exists(link))
        q = reg_query(RUN_KEY, "Brivan Lumo").stdout.decode("utf-8", "replace")
        self.assertIn("REG_SZ", q)
        self.assertIn('Programs\\Lumo\\lumo.exe"', q)
        q = reg_query(UNINSTALL_KEY).stdout.decode("utf-8", "replace")
        for line in ("DisplayName    REG_SZ    Brivan Lumo", "DisplayVersion    REG_SZ    0.3.5",
                     "Publisher    REG_SZ    Brivan", "NoModify    REG_DWORD    0x1", "NoRepair    REG_DWORD    0x1",
                     "URLInfoAbout    REG_SZ    https://lumo.brivan.com.br"):
            self.assertIn(line, q)
        size = (os.path.getsize(TRAY_EXE) + os.path.getsize(CAP_EXE)) // 1024
        self.assertIn(f"EstimatedSize    REG_DWORD    {hex(size)}", q)
        with open(os.path.join(profile, "AppData", "Local", "Lumo", "logs", "lumo.log"), encoding="utf-8") as f:
            self.assertRegex(f.read(), r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] instalado 0\.3\.5 em C:\\users\\")

        # The installed copy runs with --first-run: its grey icon shows up in Wine's tray window.
        x, y = wait_for(lambda: icon_centre(GREY_BACK, GREY_MARK), 60, "the grey notification icon")

        # A second start exits on its own (silently).
        installed = os.path.join(install, "lumo.exe")
        r = subprocess.run(["wine", installed], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                           timeout=60)
        self.assertEqual(r.returncode, 0)

        # A right click opens the popup menu: the screen around the icon changes.
        before = screenshot()
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "3"], check=True, timeout=30)

        def menu_drawn():
            now = screenshot()
            w, _, a = before
            _, _, b = now
            changed = sum(1 for yy in range(0, 400) for xx in range(0, 400, 4)
                          if a[(yy * w + xx) * 3:(yy * w + xx) * 3 + 3] != b[(yy * w + xx) * 3:(yy * w + xx) * 3 + 3])
            return changed > 500
        wait_for(menu_drawn, 20, "the popup menu")
        # One click, one menu (a menu opened inside another one is painted as a black box).
        wait_for(lambda: menu_windows() or None, 20, "the popup menu window")
        counts = [len(menu_windows()) for _ in range(10)]
        self.assertEqual(max(counts), 1, counts)
        subprocess.run(["xdotool", "key", "Escape"], timeout=30)

        # Removal: the question box is answered Yes (its default button), then the closing box,
        # which is left open for 15 s as a user may leave it: the uninstaller keeps running
        # meanwhile. A key sent from outside no longer reaches a box open that long, so its OK
        # is pressed through the box itself.
        p = subprocess.Popen(["wine", installed, "--uninstall"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            for answered in range(2):
                box = wait_for(lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(p.pid),
                                                       "--name", "^Brivan Lumo$"],
                                                      capture_output=True, timeout=30).stdout.split(), 60, "a box")
                if answered == 1:
                    time.sleep(15)
                    self.assertIsNone(p.poll())
                    r = run_wine(PROBE, ["box-ok"])
                    self.assertEqual(r.returncode, 0, r.stdout)
                    break
                subprocess.run(["xdotool", "windowactivate", "--sync", box[-1].decode()], timeout=30)
                subprocess.run(["xdotool", "key", "--window", box[-1].decode(), "Return"], timeout=30)
                if p.poll() is not None:
                    break
                time.sleep(1.0)
            self.assertEqual(p.wait(timeout=120), 0)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        self.assertNotEqual(reg_query(UNINSTALL_KEY).returncode, 0)
        self.assertNotIn(b"Brivan Lumo", reg_query(RUN_KEY).stdout)
        wait_for(lambda: not os.path.exists(install), 30, "the install folder removed")



def menu_windows():
    """(x, y, width, height) of each visible popup menu window."""
    r = run_wine(PROBE, ["menus"])
    lines = r.stdout.decode("utf-8", "replace").split("\n")
    return [tuple(int(v) for v in line.split()) for line in lines[1:] if line.strip()]


def visible_windows():
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", ".*"], capture_output=True, timeout=30)
    return r.stdout.decode().split()


def balloon_window(known):
    """(x, y, width, height) of a new untitled window the size of a balloon near the tray, or None."""
    for wid in visible_windows():
        if wid in known:
            continue
        name = subprocess.run(["xdotool", "getwindowname", wid], capture_output=True, timeout=30).stdout
        geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", wid], capture_output=True,
                                  timeout=30).stdout.decode()
        g = dict(line.split("=", 1) for line in geometry.split())
        x, y, w, h = (int(g.get(k, -1)) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        if name.strip() == b"" and w >= 150 and h >= 40 and 0 <= y < TRAY_REGION[3]:
            return x, y, w, h
    return None


def read_text(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


@unittest.skipUnless(os.path.exists(TRAY_EXE) and os.path.exists(PROBE) and shutil.which("xdotool")
                     and shutil.which("xwd"), "lumo.exe, tray_probe.exe, xdotool or xwd missing")
class TrayWithServiceUnderWineTest(unittest.TestCase):
    def installed_tray(self):
        """A dev service, Wine's browser writing down what it opens, and lumo.exe with its engine
        where the installer puts them: (service, opened-file, lumo.exe, log, config path)."""
        svc = DevService()
        self.addCleanup(svc.stop)
        work = TempDir("lumo-tray-wine-")
        self.addCleanup(work.cleanup)
        # Wine's browser is a script that writes down the address it was given.
        opened = work.join("opened.txt")
        browser = work.join("browser.sh")
        with open(browser, "w") as f:
            f.write(f"#!/bin/sh\nprintf '%s\\n' \"$1\" >> '{opened}'\n")
        os.chmod(browser, 0o755)
        reg("add", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/d", browser, "/f")
        self.addCleanup(run_wine, "reg", ["delete", r"HKCU\Software\Wine\WineBrowser", "/v", "Browsers", "/f"])

        # The installed layout, without the installer (the other test class covers it).
        profile = user_profile()
        install = os.path.join(profile, "AppData", "Local", "Programs", "Lumo")
        os.makedirs(install, exist_ok=True)
        self.addCleanup(shutil.rmtree, install, True)
        installed = os.path.join(install, "lumo.exe")
        shutil.copyfile(TRAY_EXE, installed)
        shutil.copyfile(CAP_EXE, os.path.join(install, "lumo-cap.exe"))
        log = os.path.join(profile, "AppData", "Local", "Lumo", "logs", "lumo.log")
        if os.path.exists(log):
            os.remove(log)
        config = os.path.join(profile, "AppData", "Roaming", "Lumo", "config.json")
        self.addCleanup(lambda: os.path.exists(config) and os.remove(config))
        self.assertFalse(os.path.exists(config))
        return svc, opened, installed, log, config

    def test_pairing_browser_balloon_engine_output_taskbar_restart_and_quit(self):
        svc, opened, installed, log, config = self.installed_tray()
        before = set(visible_windows())

        env = clean_env(LUMO_URL=svc.url,
                        WINEDLLOVERRIDES=os.environ.get("WINEDLLOVERRIDES", "") + ";winemenubuilder.exe=d")
        p = subprocess.Popen(["wine", installed, "--first-run"], env=env, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)

        def stop():
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        self.addCleanup(stop)

        # Not connected: the pairing child's piped output gives the code and the address, which
        # ShellExecuteW hands to Wine's browser.
        code = svc.wait_for_pairing(timeout=90)["code"]
        wait_for(lambda: read_text(opened), 60, "the address opened in the browser")
        self.assertEqual(read_text(opened), f"{svc.url}/pair?code={code}\n")
        # A balloon (Shell_NotifyIconW NIF_INFO) is drawn as a window in the tray's corner.
        # A balloon (Shell_NotifyIconW NIF_INFO) is drawn as a new untitled window below Wine's
        # tray window, filled white where its text is.
        x, y, w, h = wait_for(lambda: balloon_window(before), 30, "a balloon window")
        shot = screenshot()
        self.assertGreater(len(find_colour(shot, (0xFF, 0xFF, 0xFF), (x, y, x + w, y + h))), w * h // 3)

        # Confirmed: the supervisor runs flush, whose output lands in the tray's log, then the
        # recording run.
        svc.approve(code=code)
        wait_for(lambda: "] gravador automático iniciado" in read_text(log), 90, "the recording run")
        text = read_text(log)
        self.assertIn("] pareado: Brivan Demo · Ana Souza\n", text)
        paired = text.index("] pareado:")
        self.assertLess(paired, text.index("fila vazia", paired))
        self.assertLess(text.index("fila vazia", paired), text.index("] gravador automático iniciado"))

        # Explorer restarted: the icon is gone until "TaskbarCreated" makes lumo add it again.
        wait_for(lambda: icon_centre(NORMAL_BACK, NORMAL_MARK), 60, "the connected icon")
        r = run_wine(PROBE, ["delete-icon"])
        self.assertEqual(r.returncode, 0, r.stdout)
        wait_for(lambda: not icon_centre(NORMAL_BACK, NORMAL_MARK), 30, "the icon removed")
        r = run_wine(PROBE, ["taskbar-created"])
        self.assertEqual(r.returncode, 0, r.stdout)
        x, y = wait_for(lambda: icon_centre(NORMAL_BACK, NORMAL_MARK), 30, "the icon added again")

        # "Sair", the menu's last item: the engine is stopped through the stop file, then lumo ends.
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "3"], check=True, timeout=30)
        r = run_wine(PROBE, ["menu-keys", str(VK_UP), str(VK_RETURN)])
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(p.wait(timeout=150), 0)
        self.assertIn("] gravador terminou (ok)\n", read_text(log))

    def test_icon_refused_at_logon_then_one_pairing_per_double_click_and_session_end(self):
        svc, opened, installed, log, config = self.installed_tray()

        # The shell refuses the first three adds, as at logon before Explorer's tray exists; no
        # "TaskbarCreated" is sent, yet the icon shows up.
        env = clean_env(LUMO_URL=svc.url, LUMO_TEST_ICON_ADD_FAILURES=3,
                        WINEDLLOVERRIDES=os.environ.get("WINEDLLOVERRIDES", "") + ";winemenubuilder.exe=d")
        p = subprocess.Popen(["wine", installed], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def stop():
            if p.poll() is None:
                p.kill()
                p.wait(timeout=10)
        self.addCleanup(stop)
        wait_for(lambda: "] ícone recusado pela área de notificação; tentando de novo\n" in read_text(log), 60,
                 "the refused icon in the log")
        x, y = wait_for(lambda: icon_centre(GREY_BACK, GREY_MARK), 90, "the grey icon added later")
        self.assertEqual(read_text(log).count("ícone recusado"), 1)

        # Not connected: one double click is one gesture, so one pairing and one address opened.
        self.assertEqual(svc.pairings(), [])
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "--repeat", "2", "--delay", "100", "1"],
                       check=True, timeout=30)
        code = svc.wait_for_pairing(timeout=90)["code"]
        wait_for(lambda: read_text(opened), 60, "the address opened in the browser")
        # Whatever a second or third action would do, it would have done by now: the pairing
        # child answers within the time the first one took.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            self.assertEqual(len(svc.pairings()), 1)
            self.assertEqual(read_text(opened), f"{svc.url}/pair?code={code}\n")
            time.sleep(0.5)

        # Log-off: the tray answers both messages and then ends on its own.
        r = run_wine(PROBE, ["end-session"], timeout=90)
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertEqual(r.stdout.decode().strip(), "end-session query=1 answered=1")
        self.assertEqual(p.wait(timeout=150), 0)
        self.assertIn("] sessão do Windows terminando: parando o gravador\n", read_text(log))


if __name__ == "__main__":
    unittest.main()
