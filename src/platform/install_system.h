#pragma once
// What installing and running the tray needs from the system besides files: known folders,
// the single-instance lock, registry writes under HKEY_CURRENT_USER, the start-menu shortcut
// and delayed removal of a folder (one InstallSystem per backend); the running executable's
// path and resources, which are the same whatever the backend.
//
// Windows: GetModuleFileNameW, SHGetKnownFolderPath, CreateMutexW, RegCreateKeyExW and
// friends, IShellLinkW, cmd.exe. sim: the registry is `registry.json` and the lock a file in
// the simulated desktop; the shortcut is a small JSON file at the link's path
// (docs/sim-desktop.md).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/error.h"
#include "platform/local_time.h"

namespace lumo::platform {

// The full path of the running executable.
Result<std::filesystem::path> current_executable();

// Held for the life of the process (or until destroyed).
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
};

struct Shortcut {
  std::filesystem::path target;
  std::filesystem::path working_dir;
  std::string description;
  std::filesystem::path icon;
  int icon_index = 0;
};

class InstallSystem {
 public:
  virtual ~InstallSystem() = default;

  // The user's Documents folder; nullopt when the system has none.
  virtual std::optional<std::filesystem::path> documents_folder() = 0;

  // Takes the named per-user lock. `already_held` is set when another process holds it; the
  // returned lock is then null.
  virtual std::unique_ptr<InstanceLock> take_instance_lock(const std::string& name, bool& already_held) = 0;

  // Registry writes under HKEY_CURRENT_USER. Keys are backslash-separated paths.
  virtual Status registry_set_string(const std::string& key, const std::string& name, const std::string& value) = 0;
  virtual Status registry_set_dword(const std::string& key, const std::string& name, uint32_t value) = 0;
  virtual Status registry_delete_value(const std::string& key, const std::string& name) = 0;
  // Deletes the key with everything below it.
  virtual Status registry_delete_key(const std::string& key) = 0;

  virtual Status create_shortcut(const std::filesystem::path& link, const Shortcut& shortcut) = 0;

  // Removes `folder` and everything in it once this process has exited (so its own executable
  // can go too), however long that takes. Not waited for; failures are ignored.
  virtual void schedule_folder_removal(const std::filesystem::path& folder) = 0;
};

// The bytes of one RCDATA resource of the running executable; empty when it has none (and
// always on systems without resources).
std::span<const uint8_t> own_resource(int id);

}  // namespace lumo::platform
