/*
 * Answers each desktop facility from fields a test sets directly. Every reading first bumps its
 * counter, so failed reads are counted too. If the facility's error field is set, the reading
 * returns that error; otherwise it returns the configured data.
 */
#include "support/fake_desktop.h"

namespace lumo::testing {

FakeDesktop::FakeDesktop() = default;
FakeDesktop::~FakeDesktop() = default;

void FakeDesktop::add_mic_key(std::string name, bool non_packaged, uint64_t start, uint64_t stop) {
  // If `consent` was cleared to simulate a missing key, adding a key brings back an empty
  // snapshot.
  if (!consent) consent = platform::ConsentSnapshot{};
  auto& list = non_packaged ? consent->non_packaged : consent->packaged;
  list.push_back({std::move(name), start, stop});
}

Result<std::vector<platform::ProcessEntry>> FakeDesktop::snapshot() {
  ++snapshots;
  if (snapshot_error) return Error(*snapshot_error);
  return processes;
}

std::vector<platform::WindowInfo> FakeDesktop::visible_windows() {
  ++window_listings;
  return windows;
}

std::string FakeDesktop::window_title(platform::WindowHandle handle) {
  ++title_reads;
  // An entry in `titles` wins over the window's own title; an unknown handle gives an empty
  // string.
  if (auto it = titles.find(handle); it != titles.end()) return it->second;
  for (const auto& w : windows)
    if (w.handle == handle) return w.title;
  return {};
}

Result<platform::ConsentSnapshot> FakeDesktop::read_microphone() {
  ++consent_reads;
  if (!consent) return Error("chave do microfone ausente");
  return *consent;
}

Result<std::vector<platform::AudioSessionEntry>> FakeDesktop::list_sessions(platform::AudioFlow flow) {
  // Each flow has its own counter, but `session_error` fails both flows.
  ++(flow == platform::AudioFlow::kRender ? render_listings : capture_listings);
  if (session_error) return Error(*session_error);
  return flow == platform::AudioFlow::kRender ? render_sessions : capture_sessions;
}

Result<std::vector<platform::BrowserSessionFile>> FakeDesktop::session_files(uint32_t pid, std::string_view) {
  ++browser_session_reads;
  if (browser_sessions_error) return Error(*browser_sessions_error);
  if (auto it = browser_session_files.find(pid); it != browser_session_files.end()) return it->second;
  // A pid without files gives an empty list rather than an error; the executable name is ignored.
  return std::vector<platform::BrowserSessionFile>{};
}

}  // namespace lumo::testing
