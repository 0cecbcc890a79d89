#pragma once
// An in-memory desktop for detection tests: set the processes, windows, consent-store keys,
// audio sessions and browser session files directly, make any facility fail, and count every reading.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "detect/desktop.h"

namespace lumo::testing {

class FakeDesktop final : public platform::ProcessTableSource,
                          public platform::WindowSource,
                          public platform::ConsentStore,
                          public platform::AudioSessionSource,
                          public platform::BrowserSessionSource {
 public:
  // Out of line: inlined into every test, GCC 12 warns about the optionals (a false
  // "may be used uninitialized").
  FakeDesktop();
  ~FakeDesktop() override;

  // What the facilities answer. A set *_error makes that facility fail with it.
  std::vector<platform::ProcessEntry> processes;
  std::optional<std::string> snapshot_error;
  std::vector<platform::WindowInfo> windows;  // listed as given (visible, titled)
  std::map<platform::WindowHandle, std::string> titles;  // window_title(); falls back to `windows`
  bool picked_window_offered = false;                      // offers_picked_window()
  std::optional<platform::ConsentSnapshot> consent = platform::ConsentSnapshot{};  // nullopt: key missing
  std::vector<platform::AudioSessionEntry> render_sessions;
  std::vector<platform::AudioSessionEntry> capture_sessions;
  std::optional<std::string> session_error;
  std::map<uint32_t, std::vector<platform::BrowserSessionFile>> browser_session_files;  // by root pid
  std::optional<std::string> browser_sessions_error;
  uint32_t self_pid = 1;

  // How often each facility was read.
  int snapshots = 0;
  int window_listings = 0;
  int title_reads = 0;
  int consent_reads = 0;
  int render_listings = 0;
  int capture_listings = 0;
  int browser_session_reads = 0;

  Desktop desktop() { return Desktop{*this, *this, *this, *this, *this, self_pid}; }

  // Helpers for scripting a scene.
  void add_process(uint32_t pid, uint32_t parent, std::string name) { processes.push_back({pid, parent, std::move(name)}); }
  void add_window(platform::WindowHandle handle, uint32_t owner_pid, std::string title) {
    windows.push_back({handle, owner_pid, std::move(title)});
  }
  // A consent-store key in use now (Start set, Stop 0); `non_packaged` puts it under NonPackaged.
  void add_mic_key(std::string name, bool non_packaged = false, uint64_t start = 133'500'000'000'000'000, uint64_t stop = 0);

  Result<std::vector<platform::ProcessEntry>> snapshot() override;
  std::vector<platform::WindowInfo> visible_windows() override;
  std::string window_title(platform::WindowHandle handle) override;
  bool offers_picked_window() override { return picked_window_offered; }
  Result<platform::ConsentSnapshot> read_microphone() override;
  Result<std::vector<platform::AudioSessionEntry>> list_sessions(platform::AudioFlow flow) override;
  Result<std::vector<platform::BrowserSessionFile>> session_files(uint32_t pid, std::string_view exe) override;
};

}  // namespace lumo::testing
