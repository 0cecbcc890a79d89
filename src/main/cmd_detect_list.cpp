/*
 * Implements the detect and list diagnostic commands. run_detect repeatedly calls detect_meetings
 * and compares each pass's meeting ids with the previous pass's. It prints a started event for
 * each new id and an ended event for each vanished one. run_list takes one process snapshot,
 * prints each render audio session with its owner's name and capture root, then the apps using the
 * microphone. The command functions copy the shared Desktop because run_detect and run_list take
 * it non-const.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "core/json.h"
#include "detect/audio_session_listing.h"
#include "detect/meetings.h"
#include "detect/mic_users.h"
#include "detect/process_tree.h"
#include "main/commands.h"
#include "main/detect_commands.h"

namespace lumo {

namespace {

constexpr std::chrono::milliseconds kPassInterval{2000};
// With a 2000 ms pass and 100 ms polls, a pass sleeps in up to 20 slices, so cancellation is seen
// within one slice rather than a whole pass.
constexpr std::chrono::milliseconds kCancelPoll{100};

void print_line(Console& console, const Json& event) { console.out(fmt::format("{}\n", json_compact(event))); }

// A true result from sleep_for ends the wait early; otherwise the slices add up to kPassInterval.
void sleep_unless_cancelled(platform::Clock& clock, const Cancellation& cancel) {
  for (auto slept = std::chrono::milliseconds(0); slept < kPassInterval; slept += kCancelPoll) {
    if (clock.sleep_for(kCancelPoll, cancel)) return;
  }
}

}  // namespace

Status run_detect(Desktop& desktop, Cancellation& cancel, platform::Clock& clock, Console& console) {
  console.err("observando reuniões (Ctrl+C para sair)...\n");
  // Ids seen on the last pass; it starts empty, so every meeting found on the first pass is
  // reported as started.
  std::vector<std::string> previous;
  while (!cancel.requested()) {
    const auto detections = detect_meetings(desktop);
    std::vector<std::string> current;
    current.reserve(detections.size());
    for (const auto& d : detections) current.push_back(d.id);

    for (const auto& d : detections)
      if (std::find(previous.begin(), previous.end(), d.id) == previous.end())
        print_line(console, detection_event(d, clock.now()));
    // An id absent from this pass is reported once, because previous is then replaced by current;
    // meetings still present when cancelled get no ended line.
    for (const auto& id : previous)
      if (std::find(current.begin(), current.end(), id) == current.end())
        print_line(console, meeting_ended_event(id, clock.now()));

    previous = std::move(current);
    sleep_unless_cancelled(clock, cancel);
  }
  return ok_status();
}

Status run_list(Desktop& desktop, Console& console) {
  LUMO_TRY(auto snapshot, desktop.processes.snapshot());
  const ProcessTable table(snapshot);
  console.out(fmt::format("{:>7}  {:<26} {:<9} raiz para capturar\n", "pid", "processo", "estado"));

  LUMO_TRY(auto sessions, audio_session_listing(desktop.sessions, platform::AudioFlow::kRender));
  for (const auto& s : sessions) {
    // A session pid missing from the snapshot is printed with "?" as its name.
    const ProcessEntry* p = table.find(s.pid);
    // When no root is found the last column stays blank.
    const auto root = app_root(table, s.pid);
    console.out(fmt::format("{:>7}  {:<26} {:<9} {}\n", s.pid, p ? p->name : std::string("?"), s.state,
                            root ? fmt::format("{} ({})", root->pid, root->name) : std::string()));
  }

  const auto users = mic_users(desktop);
  // The microphone section, heading included, is printed only when some app uses it.
  if (!users.empty()) {
    console.out("\nusando o microfone agora:\n");
    for (const auto& u : users) console.out(fmt::format("  {:<8} {}\n", app_key(u.app), u.id));
  }
  return ok_status();
}

Status command_detect(const CommandContext& ctx) {
  // ctx.services is const, so the Desktop is copied to get the non-const reference run_detect
  // needs.
  Desktop desktop = ctx.services.desktop;
  return run_detect(desktop, ctx.cancel, ctx.services.clock, ctx.services.console);
}

Status command_list(const CommandContext& ctx) {
  Desktop desktop = ctx.services.desktop;
  return run_list(desktop, ctx.services.console);
}

}  // namespace lumo
