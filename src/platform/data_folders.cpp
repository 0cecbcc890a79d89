/*
 * Resolves the configuration and queue folders from environment variables on each call: LUMO_HOME
 * first, then APPDATA or LOCALAPPDATA, then a Lumo folder under the current directory.
 */
#include "platform/data_folders.h"

#include "core/paths.h"
#include "platform/environment.h"

namespace lumo {

namespace fs = std::filesystem;

fs::path config_dir() {
  // LUMO_HOME is itself the configuration folder, with no Lumo subfolder; a variable set to an
  // empty value still counts as set.
  if (auto home = platform::env_var("LUMO_HOME")) return utf8_path(*home);
  if (auto appdata = platform::env_var("APPDATA")) return utf8_path(*appdata) / "Lumo";
  return fs::path(".") / "Lumo";
}

fs::path queue_dir() {
  if (auto home = platform::env_var("LUMO_HOME")) return utf8_path(*home) / "queue";
  if (auto local = platform::env_var("LOCALAPPDATA")) return utf8_path(*local) / "Lumo" / "queue";
  return fs::path(".") / "Lumo" / "queue";
}

}  // namespace lumo
