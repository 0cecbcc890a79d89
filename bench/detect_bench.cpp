// One detection pass over a busy desktop: 600 processes, 80 windows, several apps on the
// microphone. The pass runs every 2 s while the engine waits for a meeting.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "core/lowercase.h"
#include "detect/meetings.h"
#include "platform/browser_sessions.h"

namespace {

using namespace lumo;
using namespace lumo::platform;

// One object serves all four desktop sources from tables built once in the constructor, so a pass
// spends its time in detection, not in gathering data.
class BusyDesktop final : public ProcessTableSource, public WindowSource, public ConsentStore, public AudioSessionSource {
 public:
  explicit BusyDesktop(bool in_meeting) {
    procs_.push_back({900, 4, "explorer.exe"});
    for (uint32_t i = 0; i < 600; ++i) {
      const uint32_t pid = 1000 + i;
      const char* exe = i % 3 == 0 ? "chrome.exe" : i % 3 == 1 ? "msedgewebview2.exe" : "Code.exe";
      // The first three processes hang under explorer and each later one under pid − 3, which
      // shares its exe, giving three chains of 200 (e.g. 1003 → 1000, both chrome.exe).
      procs_.push_back({pid, i < 3 ? 900 : pid - 3, exe});
    }
    procs_.push_back({5000, 900, "ms-teams.exe"});
    for (uint32_t i = 0; i < 80; ++i)
      windows_.push_back({0x10000u + i, 1000 + 3 * i, fmt::format("Documento {} - Google Chrome", i)});
    windows_.push_back({0x20000, 5000, "Reunião semanal | Microsoft Teams"});
    // Only the meeting case grants microphone consent to packaged Teams and marks 40 chrome.exe
    // processes as active audio sessions.
    if (in_meeting) {
      consent_.packaged.push_back({"MSTeams_8wekyb3d8bbwe", 1, 0});
      for (uint32_t i = 0; i < 40; ++i) sessions_.push_back({1000 + 3 * i, AudioSessionState::kActive});
    }
  }
  Result<std::vector<ProcessEntry>> snapshot() override { return procs_; }
  std::vector<WindowInfo> visible_windows() override { return windows_; }
  // Always empty, so a title can come only from `visible_windows`.
  std::string window_title(WindowHandle) override { return {}; }
  Result<ConsentSnapshot> read_microphone() override { return consent_; }
  Result<std::vector<AudioSessionEntry>> list_sessions(AudioFlow) override { return sessions_; }

 private:
  std::vector<ProcessEntry> procs_;
  std::vector<WindowInfo> windows_;
  ConsentSnapshot consent_;
  std::vector<AudioSessionEntry> sessions_;
};

void detect_pass(benchmark::State& state, bool in_meeting) {
  BusyDesktop busy(in_meeting);
  const auto no_sessions = platform::make_no_browser_sessions();
  Desktop desktop{busy, busy, busy, busy, *no_sessions, 1};
  // The desktop is built once outside the loop, so only `detect_meetings` is timed.
  for (auto _ : state) benchmark::DoNotOptimize(detect_meetings(desktop));
}

void BM_DetectPassIdle(benchmark::State& state) { detect_pass(state, false); }
void BM_DetectPassInMeeting(benchmark::State& state) { detect_pass(state, true); }

void BM_LowercaseTitle(benchmark::State& state) {
  // Mixes ASCII and accented capitals, so both kinds of letter are lowered.
  const std::string title = "REUNIÃO DE PLANEJAMENTO TRIMESTRAL | Microsoft Teams (Calendário)";
  for (auto _ : state) benchmark::DoNotOptimize(to_lower(title));
}

BENCHMARK(BM_DetectPassIdle);
BENCHMARK(BM_DetectPassInMeeting);
BENCHMARK(BM_LowercaseTitle);

}  // namespace
