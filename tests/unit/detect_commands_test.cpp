/*
 * Runs the detect and list commands against a FakeDesktop, a FakeClock and a CapturingConsole. In
 * the detect tests the clock's sleep hook scripts the scenario, swapping in a new consent snapshot
 * every 2 s of simulated sleep so each poll pass sees the next state; events print as compact JSON
 * stamped with the fake wall clock. The list tests check the table layout, row order and how
 * enumeration errors reach the caller.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "main/detect_commands.h"
#include "platform/wake_event.h"
#include "support/capturing_console.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"

namespace lumo {
namespace {

using platform::AudioSessionState;
using testing::FakeDesktop;

// Wall clock at 1,765,000,000 s plus whatever was slept.
testing::FakeClockStart detect_clock_start() {
  return {.ticks_100ns = 0, .wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'000))};
}

constexpr const char* kTeamsKey = "MSTeams_8wekyb3d8bbwe";
constexpr const char* kZoomKey = "C:#Program Files#Zoom#bin#Zoom.exe";

TEST(DetectCommand, PrintsOneLinePerMeetingThatStartsOrEnds) {
  FakeDesktop fake;
  // Entries are pid, parent pid and name; only Teams gets a window, so its event carries a title
  // while Zoom's has null title and platform.
  fake.processes = {{900, 4, "explorer.exe"}, {3000, 900, "ms-teams.exe"}, {2000, 900, "Zoom.exe"}};
  fake.add_window(1, 3000, "Reunião semanal | Microsoft Teams");
  Cancellation cancel(platform::make_wake_event());
  testing::FakeClock clock(detect_clock_start());
  // The value passed grows by 2000 ms per pass; each multiple of 2000 starts from an empty
  // snapshot, so a key left out means that app has stopped using the microphone.
  clock.on_sleep = [&](std::chrono::milliseconds slept) {
    if (slept == std::chrono::milliseconds(10'300)) cancel.request();  // a third of the way into a pause
    if (slept.count() % 2000 != 0) return;
    fake.consent = platform::ConsentSnapshot{};
    switch (slept.count() / 2000) {
      case 1: fake.add_mic_key(kTeamsKey); break;       // Teams starts
      case 2: fake.add_mic_key(kTeamsKey); break;       // still on: nothing new
      case 3: fake.add_mic_key(kZoomKey, true); break;  // Teams gone, Zoom on
      default: break;                                   // Zoom gone
    }
  };
  testing::CapturingConsole console;
  auto desktop = fake.desktop();
  ASSERT_TRUE(run_detect(desktop, cancel, clock, console).ok());
  EXPECT_EQ(console.err_text(), "observando reuniões (Ctrl+C para sair)...\n");
  EXPECT_EQ(console.out_text(),
            "{\"app\":\"teams\",\"at\":1765000002,\"event\":\"meeting_started\",\"id\":\"MSTeams_8wekyb3d8bbwe\","
            "\"platform\":\"teams-app\",\"root_pid\":3000,\"title\":\"Reunião semanal | Microsoft Teams\"}\n"
            "{\"app\":\"zoom\",\"at\":1765000006,\"event\":\"meeting_started\",\"id\":\"C:#Program Files#Zoom#bin#Zoom.exe\","
            "\"platform\":null,\"root_pid\":2000,\"title\":null}\n"
            "{\"at\":1765000006,\"event\":\"meeting_ended\",\"id\":\"MSTeams_8wekyb3d8bbwe\"}\n"
            "{\"at\":1765000008,\"event\":\"meeting_ended\",\"id\":\"C:#Program Files#Zoom#bin#Zoom.exe\"}\n");
  // One pass at start plus one after each of the five 2 s pauses makes six reads.
  EXPECT_EQ(fake.consent_reads, 6);
  // A request during a pause ends it at once, not after the full 2 s.
  EXPECT_EQ(clock.total_slept(), std::chrono::milliseconds(10'300));
}

// With cancellation requested before the call, the run still succeeds but reads no consent and
// prints nothing.
TEST(DetectCommand, ACancelledEngineRunsNoPass) {
  FakeDesktop fake;
  fake.add_mic_key(kTeamsKey);
  Cancellation cancel(platform::make_wake_event());
  cancel.request();
  testing::FakeClock clock(detect_clock_start());
  testing::CapturingConsole console;
  auto desktop = fake.desktop();
  ASSERT_TRUE(run_detect(desktop, cancel, clock, console).ok());
  EXPECT_EQ(console.out_text(), "");
  EXPECT_EQ(fake.consent_reads, 0);
}

TEST(ListCommand, PrintsOnlyTheHeaderWhenNothingPlaysAndNobodyUsesTheMicrophone) {
  FakeDesktop fake;
  testing::CapturingConsole console;
  auto desktop = fake.desktop();
  ASSERT_TRUE(run_list(desktop, console).ok());
  EXPECT_EQ(console.out_text(), "    pid  processo                   estado    raiz para capturar\n");
}

// Rows come out by pid, the duplicate session for 101 appears once and the overlong name pushes
// later columns instead of being cut. 101 is traced to its parent 100, 12 under explorer.exe is
// its own root, and the unknown pid 5555 gets "?" with an empty root.
TEST(ListCommand, TableRowsThenMicrophoneSection) {
  FakeDesktop fake;
  fake.processes = {{900, 4, "explorer.exe"}, {100, 900, "chrome.exe"}, {101, 100, "chrome.exe"},
                    {12, 900, "um-nome-de-processo-bem-comprido.exe"}};
  fake.render_sessions = {{101, AudioSessionState::kActive}, {5555, AudioSessionState::kInactive},
                          {12, AudioSessionState::kExpired}, {101, AudioSessionState::kActive}};
  fake.add_mic_key(kTeamsKey);
  testing::CapturingConsole console;
  auto desktop = fake.desktop();
  ASSERT_TRUE(run_list(desktop, console).ok());
  EXPECT_EQ(console.out_text(),
            "    pid  processo                   estado    raiz para capturar\n"
            "     12  um-nome-de-processo-bem-comprido.exe expirado  12 (um-nome-de-processo-bem-comprido.exe)\n"
            "    101  chrome.exe                 tocando   100 (chrome.exe)\n"
            "   5555  ?                          parado    \n"
            "\nusando o microfone agora:\n"
            "  teams    MSTeams_8wekyb3d8bbwe\n");
}

// Each enumeration failure is returned with its message unchanged; a snapshot failure prints
// nothing, not even the header.
TEST(ListCommand, ReportsSnapshotAndListingFailures) {
  {
    FakeDesktop fake;
    fake.snapshot_error = "CreateToolhelp32Snapshot falhou";
    testing::CapturingConsole console;
    auto desktop = fake.desktop();
    auto r = run_list(desktop, console);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "CreateToolhelp32Snapshot falhou");
    EXPECT_EQ(console.out_text(), "");
  }
  {
    FakeDesktop fake;
    fake.session_error = "GetSessionEnumerator falhou";
    testing::CapturingConsole console;
    auto desktop = fake.desktop();
    auto r = run_list(desktop, console);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "GetSessionEnumerator falhou");
  }
}

}  // namespace
}  // namespace lumo
