"""`lumo-cap record --auto` on a Wayland session (weston headless, as GNOME on Wayland is to its
clients: no X display, XDG_SESSION_TYPE=wayland) where the browser draws natively on Wayland, so
no window title can be read. The meeting is recognised from what the browser itself records
about its open tabs: Chromium's session file, Firefox's session store. The page is served as
https://meet.google.com/abc-defg-hij/ from 127.0.0.1 with a throw-away certificate.

What the app track holds is read back from the Opus blocks the service received: the page's
speech and never the tone another player plays into the same sink."""
import os
import re
import unittest

from dev_service import PairedHomeCase
from lumo_e2e import wait_until
from native_desktop import (BROWSER_PROGRAMS, SOUND_PROGRAMS, Engine, NativeDesktop, envelope, read_wav,
                            skip_unless_programs, speech_likeness)
from test_native_record import FRAME_MS, SILENT_RMS, Track

MEET_HOST = "meet.google.com"
MEET_PATH = "/abc-defg-hij/"
ENDED = "\nreunião encerrada (microfone liberado pelo app há 30 s)\n"
WAYLAND_TOOLS = ["weston", "openssl"] + SOUND_PROGRAMS["pulseaudio"] + BROWSER_PROGRAMS + ["opusdec"]


@skip_unless_programs(*WAYLAND_TOOLS)
class WaylandMeetingTest(PairedHomeCase):

    PREFIX = "lumo-natwl-"

    def wayland_desktop(self):
        desk = NativeDesktop(sound="pulseaudio", x=False, wayland=True, prefix="lumo-natwl-desk-")
        self.addCleanup(desk.close)
        self.desk = desk
        desk.play_tone(1000, "spk", "tone-app")
        desk.play_tone(440, "micfeed", "mic-feeder")
        self.page = desk.meeting_page(host=MEET_HOST, path_prefix=MEET_PATH)
        rate, speech = read_wav(self.page.speech_path)
        self.speech_env = envelope(speech, rate, FRAME_MS)
        return desk

    def browser_streams(self, browser):
        try:
            return self.desk.browser_streams(browser.pid)
        except (OSError, ValueError):
            return None

    def open(self, browser):
        """Waits until the page plays its speech and holds the microphone through the sound server."""
        try:
            self.page.wait(sound=1, mic=1, timeout=120)
            wait_until(lambda: self.browser_streams(browser), timeout=60, interval=0.2,
                       what="os fluxos do navegador no servidor de som")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.desk.logs_text()}") from None

    def record_meeting(self, browser, app, detect_within_s):
        known = {m["meeting_id"] for m in self.svc.meetings()}
        rec = Engine(["record", "--auto"], self.desk.engine_env(self.env), cwd=self.home.path)
        self.addCleanup(rec.stop)
        rec.wait_err("esperando uma reunião começar (Ctrl+C cancela)...\n", timeout=20)
        rec.wait_err("reunião detectada:", timeout=detect_within_s)
        self.assertIn(f'reunião detectada: {app} Some("meet") — ', rec.err())
        rec.wait_err(" → nuvem (Ctrl+C para parar)\n", timeout=30)
        recorded = re.search(r"gravando (\S+) → nuvem", rec.err()).group(1)
        self.assertEqual(recorded, f"process-tree:{browser.pid}")

        rec.wait_elapsed(15)
        stopped = rec.elapsed_s()
        self.page.set(sound=0)
        self.page.wait(sound=0)
        # Firefox keeps its output stream open (silent) after the page's context closed.
        closed = rec.wait_elapsed(rec.elapsed_s() + 2)
        # The meeting ends when the page releases the microphone.
        self.page.set(mic=0)
        self.page.wait(mic=0)
        status, out, err = rec.finish(timeout=150)
        self.assertEqual(status, 0, err)
        self.assertIn(ENDED, err)

        (m,) = [m for m in self.svc.meetings() if m["meeting_id"] not in known]
        self.assertIsNotNone(m["finish"], m)
        self.assertEqual((m["create"]["app"], m["create"]["platform"]), (app, "meet"))
        system = Track(self.svc, m, "system")
        # The page's speech while it played, and never the other player's tone.
        part = system.frames(2, stopped - 1)
        likeness = speech_likeness(part, self.speech_env)
        self.assertGreaterEqual(sum(1 for c in likeness if c >= 0.7), 0.6 * len(likeness),
                                f"not the page's speech ({[round(c, 2) for c in likeness]})")
        self.assertEqual(system.leaks(1000), [], "the tone app leaked into the app track")
        tail = system.frames(closed + 3, system.seconds - 0.5)
        self.assertTrue(tail and max(tail) < SILENT_RMS, "sound in the app track after the page closed its stream")
        return err

    def test_chromium_drawing_on_wayland_is_recognised_from_its_session_file(self):
        desk = self.wayland_desktop()
        browser = desk.open_wayland_chromium(self.page)
        self.open(browser)
        # Chromium chose Wayland by itself: none of its processes was told to use X11.
        with open(f"/proc/{browser.pid}/cmdline", "rb") as f:
            self.assertNotIn(b"--ozone-platform=x11", f.read())
        err = self.record_meeting(browser, "chrome", detect_within_s=30)
        # The tab's title, or its address while the session file has no title for it yet.
        self.assertRegex(err, 'reunião detectada: chrome Some\\("meet"\\) — (Meet - abc-defg-hij|'
                              'https://meet.google.com/abc-defg-hij/)\n')
        # Recognised within seconds, so no notice that the browser shows no meeting.
        self.assertNotIn("usa o microfone, mas", err)

    @skip_unless_programs("firefox-esr", "certutil")
    def test_firefox_drawing_on_wayland_is_recognised_from_its_session_store(self):
        desk = self.wayland_desktop()
        browser = desk.open_wayland_firefox(self.page)
        self.open(browser)
        # Firefox writes its session store every 15 s.
        self.record_meeting(browser, "firefox", detect_within_s=60)


if __name__ == "__main__":
    unittest.main()
