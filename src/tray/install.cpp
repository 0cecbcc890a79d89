/*
 * Decides whether a start uninstalls, installs or runs as the tray, and carries out installation
 * and removal through the injected install and desktop services. decide_role compares the running
 * executable's folder with the install folder. run_installation closes a running tray, then writes
 * its own bytes and the embedded engine with retries. It then sets permissions, the shortcut and
 * the registry, logs, and starts the installed copy. run_removal asks first, closes the tray,
 * clears the registry, shortcut, config and an empty queue folder, and schedules the install
 * folder for removal.
 */
#include "tray/install.h"

#include <algorithm>
#include <fstream>
#include <thread>

#include "core/lowercase.h"
#include "core/paths.h"
#include "core/version.h"
#include "platform/child_process.h"
#include "platform/install_system.h"
#include "platform/tray_shell.h"
#include "tray/tray_files.h"
#include "tray/tray_paths.h"

namespace lumo::tray {
namespace {

std::string without_trailing_separators(std::string s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

// The quotes keep a path with spaces as one argument in the Run and UninstallString values.
std::string quoted(const std::filesystem::path& p) { return "\"" + path_utf8(p) + "\""; }

}  // namespace

// "C:\Lumo\" and "c:\lumo" compare equal: trailing separators are stripped, then both sides are
// lowercased.
bool same_folder(const std::string& a, const std::string& b) {
  return to_lower(without_trailing_separators(a)) == to_lower(without_trailing_separators(b));
}

StartRole decide_role(const std::vector<std::string>& args, const std::optional<std::filesystem::path>& exe,
                      const std::filesystem::path& install_dir) {
  // --uninstall wins whatever the executable's location and whatever other arguments are given.
  if (std::find(args.begin(), args.end(), "--uninstall") != args.end()) return StartRole::kUninstall;
  // When the executable path is unknown, the start is treated as an installation.
  if (!exe) return StartRole::kInstall;
  return same_folder(path_utf8(exe->parent_path()), path_utf8(install_dir)) ? StartRole::kTray : StartRole::kInstall;
}

Status write_with_retries(const std::filesystem::path& file, std::span<const uint8_t> bytes, int attempts,
                          std::chrono::milliseconds pause) {
  // This initial error is returned only when attempts is zero or less.
  Error last("nenhuma tentativa");
  for (int i = 0; i < attempts; ++i) {
    // The pause falls only between attempts: the defaults of 20 attempts and 500 ms give at most
    // 9.5 s of waiting.
    if (i > 0) std::this_thread::sleep_for(pause);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      // Closing flushes; a failed flush sets failbit, so the check after close also catches write
      // errors.
      out.close();
      if (out) return ok_status();
    }
    // errno is read right after the failure; when it is 0, a generic message is used.
    const int code = errno;
    last = Error(code != 0 ? std::error_code(code, std::generic_category()).message() : "falha de gravação");
  }
  return last;
}

uint32_t estimated_size_kib(std::optional<uint64_t> installed_tray_bytes, uint64_t engine_bytes) {
  // Integer division truncates: 3,000,000 + 5,000,000 bytes gives 7812 KiB. An unknown tray size
  // counts as 0.
  return static_cast<uint32_t>((installed_tray_bytes.value_or(0) + engine_bytes) / 1024);
}

void close_running_instance(platform::DesktopShell& desktop, std::chrono::milliseconds limit) {
  // The close request is sent only once; the loop only waits.
  if (desktop.tray_window_exists()) desktop.post_close_request_to_tray_window();
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The wait ends at the deadline even if the window is still there, and the caller goes on.
  while (desktop.tray_window_exists() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
}

int run_installation(const TrayServices& services, std::span<const uint8_t> engine_bytes) {
  platform::InstallSystem& install_system = *services.install;
  const TrayPaths paths = tray_paths();
  // The running tray is asked to close before its executable is overwritten.
  close_running_instance(*services.desktop);

  // fail shows the error box and gives exit status 1.
  auto fail = [&](const std::string& why) {
    services.message_box(platform::BoxStyle::kError,
                         "Não consegui instalar o Brivan Lumo em " + path_utf8(paths.install_dir) + ":\n" + why);
    return 1;
  };
  std::error_code ec;
  std::filesystem::create_directories(paths.install_dir, ec);
  if (ec) return fail(ec.message());
  // A damaged download carries no engine; installing an empty file would look like success.
  if (engine_bytes.empty()) return fail("o gravador embutido está faltando");
  auto self = platform::current_executable();
  if (!self.ok()) return fail(self.error().to_string_alternate());
  // The running executable's own bytes become the installed tray.
  auto self_bytes = read_text_file(*self);
  if (!self_bytes) return fail("não consegui ler " + path_utf8(*self));
  const std::span<const uint8_t> tray_bytes(reinterpret_cast<const uint8_t*>(self_bytes->data()), self_bytes->size());
  if (auto st = write_with_retries(paths.tray_exe, tray_bytes); !st.ok()) return fail(st.error().to_string_alternate());
  if (auto st = write_with_retries(paths.engine_exe, engine_bytes); !st.ok()) {
    return fail(st.error().to_string_alternate());
  }
  // Executable bits matter on POSIX; on Windows this is a no-op for an .exe.
  for (const auto& exe : {paths.tray_exe, paths.engine_exe}) {
    // ec is reused here and permission errors are ignored.
    std::filesystem::permissions(exe, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                          std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                          std::filesystem::perms::others_exec, ec);
  }

  (void)install_system.create_shortcut(paths.shortcut, platform::Shortcut{paths.tray_exe, paths.install_dir,
                                                                      "Grava suas reuniões e leva as tarefas para o Lumo",
                                                                      paths.tray_exe, 0});

  // The shortcut and registry results are discarded, so installation reports success even if they
  // fail.
  const std::string install = path_utf8(paths.install_dir);
  (void)install_system.registry_set_string(kRunKey, "Brivan Lumo", quoted(paths.tray_exe));
  (void)install_system.registry_set_string(kUninstallKey, "DisplayName", "Brivan Lumo");
  (void)install_system.registry_set_string(kUninstallKey, "DisplayVersion", kVersion);
  (void)install_system.registry_set_string(kUninstallKey, "Publisher", "Brivan");
  (void)install_system.registry_set_string(kUninstallKey, "DisplayIcon", path_utf8(paths.tray_exe) + ",0");
  (void)install_system.registry_set_string(kUninstallKey, "InstallLocation", install);
  (void)install_system.registry_set_string(kUninstallKey, "UninstallString", quoted(paths.tray_exe) + " --uninstall");
  (void)install_system.registry_set_string(kUninstallKey, "URLInfoAbout", web_address());
  (void)install_system.registry_set_dword(kUninstallKey, "NoModify", 1);
  (void)install_system.registry_set_dword(kUninstallKey, "NoRepair", 1);
  std::optional<uint64_t> tray_size;
  // Read from the file just written; on an error the size stays unknown and counts as 0.
  if (auto n = std::filesystem::file_size(paths.tray_exe, ec); !ec) tray_size = n;
  (void)install_system.registry_set_dword(kUninstallKey, "EstimatedSize", estimated_size_kib(tray_size, engine_bytes.size()));

  // The spawn result is ignored, and the exit status is 0 either way.
  write_log(paths.log_file, std::string("instalado ") + kVersion + " em " + install);
  (void)platform::spawn_detached(paths.tray_exe, {"--first-run"});
  return 0;
}

int run_removal(const TrayServices& services) {
  platform::InstallSystem& install_system = *services.install;
  const auto answer = services.message_box(
      platform::BoxStyle::kQuestionYesNo,
      "Remover o Brivan Lumo deste computador?\n\nAs reuniões já enviadas continuam na sua conta.");
  // Any answer but yes, such as closing the box, leaves everything in place and exits with 0.
  if (answer != platform::BoxAnswer::kYes) return 0;
  const TrayPaths paths = tray_paths();
  // The tray is closed only after confirmation and before anything is deleted.
  close_running_instance(*services.desktop);
  (void)install_system.registry_delete_value(kRunKey, "Brivan Lumo");
  (void)install_system.registry_delete_key(kUninstallKey);
  std::error_code ec;
  // Each removal ignores errors, so a file already missing changes nothing.
  std::filesystem::remove(paths.shortcut, ec);
  std::filesystem::remove(paths.config_file, ec);
  // remove() of a folder only succeeds when it is empty: a queue with recordings stays.
  std::filesystem::remove(paths.queue_dir, ec);
  // The install folder is scheduled for removal rather than deleted here; the final message is
  // shown regardless.
  install_system.schedule_folder_removal(paths.install_dir);
  services.message_box(platform::BoxStyle::kInformation, "Brivan Lumo removido.");
  return 0;
}

}  // namespace lumo::tray
