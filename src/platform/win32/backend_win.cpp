// The Windows bundle, the only backend a Windows build holds.

#include "platform/backend.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {
namespace {

// Forwards each install-time operation unchanged to the matching win32 free function and holds no
// state of its own.
class WinInstallSystem final : public InstallSystem {
 public:
  std::optional<std::filesystem::path> documents_folder() override { return win32::documents_folder(); }
  std::unique_ptr<InstanceLock> take_instance_lock(const std::string& name, bool& already_held) override {
    return win32::take_instance_lock(name, already_held);
  }
  Status registry_set_string(const std::string& key, const std::string& name, const std::string& value) override {
    return win32::registry_set_string(key, name, value);
  }
  Status registry_set_dword(const std::string& key, const std::string& name, uint32_t value) override {
    return win32::registry_set_dword(key, name, value);
  }
  Status registry_delete_value(const std::string& key, const std::string& name) override {
    return win32::registry_delete_value(key, name);
  }
  Status registry_delete_key(const std::string& key) override { return win32::registry_delete_key(key); }
  Status create_shortcut(const std::filesystem::path& link, const Shortcut& shortcut) override {
    return win32::create_shortcut(link, shortcut);
  }
  void schedule_folder_removal(const std::filesystem::path& folder) override { win32::schedule_folder_removal(folder); }
};

// Forwards each desktop-shell call unchanged to the win32 helpers, including tray creation and the
// close request posted to the tray window.
class WinDesktopShell final : public DesktopShell {
 public:
  std::unique_ptr<TrayShell> make_tray() override { return win32::make_tray_shell(); }
  BoxAnswer message_box(BoxStyle style, const std::string& caption, const std::string& text) override {
    return win32::message_box(style, caption, text);
  }
  void open_in_shell(const std::string& target) override { win32::open_in_shell(target); }
  void open_in_text_editor(const std::string& path) override { win32::open_in_text_editor(path); }
  bool tray_window_exists() override { return win32::tray_window_exists(); }
  void post_close_request_to_tray_window() override { win32::post_close_request_to_tray_window(); }
};

}  // namespace

// Fills every Backend slot with a Windows implementation, except browser_sessions, which gets the
// shared no-op source.
Backend make_win32_backend() {
  Backend b;
  b.kind = BackendKind::kWin32;
  b.processes = win32::make_process_table();
  b.windows = win32::make_windows();
  b.consent = win32::make_consent_store();
  b.audio_sessions = win32::make_audio_sessions();
  b.browser_sessions = make_no_browser_sessions();
  b.audio_endpoints = win32::make_audio_endpoints();
  b.window_capture = win32::make_window_capture();
  // video_encoder, spawn and os_version receive functions for later calls rather than objects
  // created now.
  b.video_encoder = win32::create_mf_video_encoder;
  b.data_protection = win32::make_dpapi_protection();
  b.install = std::make_unique<WinInstallSystem>();
  b.shell = std::make_unique<WinDesktopShell>();
  b.spawn = spawn_hidden;
  b.os_version = win32::read_current_build;
  return b;
}

// Fixed at compile time: a Windows build always reports the Win32 kind as native.
BackendKind native_backend_kind() { return BackendKind::kWin32; }

// Only the Win32 backend is compiled into this build, so every other kind answers false.
bool backend_compiled(BackendKind kind) { return kind == BackendKind::kWin32; }

Result<Backend> make_backend(BackendKind kind) {
  // Any other kind yields an error naming that backend; no fallback backend is substituted.
  if (kind == BackendKind::kWin32) return make_win32_backend();
  return make_error("o backend {} não existe nesta compilação", backend_name(kind));
}

}  // namespace lumo::platform
