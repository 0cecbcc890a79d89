// The native Linux desktop's install system and shell (see native_desktop.h).

#include <cstdio>
#include <fstream>
#include <string>

#include "core/paths.h"
#include "platform/child_process.h"
#include "platform/environment.h"
#include "platform/linux/native_desktop.h"
#include "platform/posix/posix_parts.h"

namespace lumo::platform::native_linux {
namespace {

// Error text shared by the four registry methods, none of which does anything on Linux.
constexpr const char* kNoRegistry = "o registro do Windows não existe no Linux";

// Per-session folder for runtime files: $XDG_RUNTIME_DIR when it is set and not empty, otherwise
// the system temporary directory.
std::filesystem::path runtime_folder() {
  if (auto dir = env_var("XDG_RUNTIME_DIR"); dir && !dir->empty()) return utf8_path(*dir);
  return std::filesystem::temp_directory_path();
}

class NativeInstallSystem final : public InstallSystem {
 public:
  // Reads only the environment, and treats an empty variable as unset. With HOME=/home/u and no
  // XDG_DOCUMENTS_DIR, the result is /home/u/Documents; with neither variable set, it is nullopt.
  std::optional<std::filesystem::path> documents_folder() override {
    if (auto docs = env_var("XDG_DOCUMENTS_DIR"); docs && !docs->empty()) return utf8_path(*docs);
    auto home = env_var("HOME");
    if (!home || home->empty()) return std::nullopt;
    return utf8_path(*home) / "Documents";
  }

  // The lock is named lumo-<name> inside runtime_folder(), so two sessions with different runtime
  // folders do not see each other's lock.
  std::unique_ptr<InstanceLock> take_instance_lock(const std::string& name, bool& already_held) override {
    return posix::take_file_instance_lock(runtime_folder(), "lumo-" + name, already_held);
  }

  Status registry_set_string(const std::string&, const std::string&, const std::string&) override {
    return make_error(kNoRegistry);
  }
  Status registry_set_dword(const std::string&, const std::string&, uint32_t) override { return make_error(kNoRegistry); }
  Status registry_delete_value(const std::string&, const std::string&) override { return make_error(kNoRegistry); }
  Status registry_delete_key(const std::string&) override { return make_error(kNoRegistry); }

  // The message carries the link's path, so the caller can tell which shortcut was refused.
  Status create_shortcut(const std::filesystem::path& link, const Shortcut&) override {
    return make_error("{}: atalhos do menu Iniciar não existem no Linux", path_utf8(link));
  }

  void schedule_folder_removal(const std::filesystem::path& folder) override { posix::remove_folder_later(folder); }
};

// Tray for a platform without one: create_window reports the failure, and every other method does
// nothing.
class NoTray final : public TrayShell {
 public:
  Status create_window() override {
    // The tray's start ends quietly on a failed window (as on Windows); here the user must
    // learn why.
    static constexpr const char* kText =
        "a bandeja do Brivan Lumo ainda não existe no Linux; use o lumo-cap (lumo-cap record --auto)";
    std::fprintf(stderr, "Brivan Lumo: %s\n", kText);
    return make_error(kText);
  }
  void set_icon(bool, TrayPicture, const std::string&) override {}
  void remove_icon() override {}
  void show_balloon(const std::string&, const std::string&) override {}
  void post(TrayPost) override {}
  int popup_menu(const std::vector<MenuEntry>&) override { return 0; }
  void run_message_loop(const std::function<void(TrayEvent)>&) override {}
};

// Fire and forget: the spawn result is discarded, so a missing xdg-open or a failed open is never
// reported to the caller.
void open_with_desktop(const std::string& target) { (void)spawn_detached("/usr/bin/xdg-open", {target}); }

class NativeDesktopShell final : public DesktopShell {
 public:
  std::unique_ptr<TrayShell> make_tray() override { return std::make_unique<NoTray>(); }

  // Writes caption and text as one line on stderr and flushes at once, so the line is not lost if
  // the process ends soon after.
  BoxAnswer message_box(BoxStyle style, const std::string& caption, const std::string& text) override {
    std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
    std::fflush(stderr);
    // Nobody can answer a question here; No is the answer that changes nothing.
    return style == BoxStyle::kQuestionYesNo ? BoxAnswer::kNo : BoxAnswer::kOk;
  }

  void open_in_shell(const std::string& target) override { open_with_desktop(target); }
  void open_in_text_editor(const std::string& path) override { open_with_desktop(path); }
  // No tray window ever exists here, so a close request has nothing to reach.
  bool tray_window_exists() override { return false; }
  void post_close_request_to_tray_window() override {}
};

// Takes the first PRETTY_NAME= line and strips one matching pair of quotes. For example,
// PRETTY_NAME="Example OS 1" gives Example OS 1, while a value quoted on one side only is kept as
// written. Returns nullopt when the file cannot be opened or has no such line.
std::optional<std::string> pretty_name(const char* file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string v = line.substr(12);
    // The size check stops a lone quote character from counting as both ends; a value of "" still
    // yields an empty name.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::unique_ptr<InstallSystem> make_native_install_system() { return std::make_unique<NativeInstallSystem>(); }
std::unique_ptr<DesktopShell> make_native_desktop_shell() { return std::make_unique<NativeDesktopShell>(); }

// A file that exists but lacks PRETTY_NAME also falls through to the second file; the error text
// names only the first.
Result<std::string> read_os_release() {
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    if (auto name = pretty_name(file)) return *name;
  }
  return make_error("/etc/os-release: sem PRETTY_NAME");
}

}  // namespace lumo::platform::native_linux
