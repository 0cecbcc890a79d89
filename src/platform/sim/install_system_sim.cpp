// Stands in for the registry, the start-menu shortcut, the known folders and the named mutex
// on Linux: the registry written by the installer is `registry.json` in the simulated
// desktop, a shortcut is a small JSON file at the link's path, the Documents folder comes from
// the desktop's `known_folders` section, and the mutex is an flock on a file in the desktop.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include "core/paths.h"
#include "platform/install_system.h"
#include "platform/posix/posix_parts.h"
#include "platform/sim/sim_desktop.h"
#include "platform/sim/sim_parts.h"

namespace lumo::platform {
namespace {

// Returns an empty path when LUMO_SIM_DESKTOP is unset; the registry functions reach it through
// read_registry, which turns that into an error.
std::filesystem::path registry_file() {
  auto dir = sim::desktop_dir();
  return dir ? *dir / "registry.json" : std::filesystem::path();
}

// A missing registry file reads as an empty registry, so the first write creates it; unparseable
// or non-object content is an error naming the file.
Result<Json> read_registry() {
  const auto file = registry_file();
  if (file.empty()) return make_error("sem desktop simulado");
  std::ifstream in(file, std::ios::binary);
  if (!in) return Json::object();
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json_parse(text.str());
  if (!parsed.ok() || !parsed->is_object()) return make_error("{}: registro danificado", path_utf8(file));
  return parsed;
}

// Writes a sibling ".tmp" file and renames it over the registry, so a reader sees either the old
// or the new document; the braces close the stream before the rename.
Status write_registry(const Json& reg) {
  const auto file = registry_file();
  const auto tmp = file.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json_pretty(reg) << "\n";
    if (!out) return make_error("{}: não foi possível gravar", tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, file, ec);
  if (ec) return make_error("{}: {}", path_utf8(file), ec.message());
  return ok_status();
}

// The registry is a flat object mapping full key paths to objects of values, each {"type",
// "data"}; a missing key, or one that is not an object, is replaced by an empty object first.
Status set_value(const std::string& key, const std::string& name, Json value) {
  LUMO_TRY(Json reg, read_registry());
  if (!reg[key].is_object()) reg[key] = Json::object();
  reg[key][name] = std::move(value);
  return write_registry(reg);
}


}  // namespace

namespace sim {
namespace {

class SimInstallSystem final : public InstallSystem {
 public:
  // Any problem reading the section, a non-object section, or a missing or empty "documents"
  // string gives nullopt rather than an error.
  std::optional<std::filesystem::path> documents_folder() override {
    auto section = sim::read_section("known_folders");
    if (!section.ok() || !section->is_object()) return std::nullopt;
    auto docs = json_string(*section, "documents");
    if (!docs || docs->empty()) return std::nullopt;
    return utf8_path(*docs);
  }

  std::unique_ptr<InstanceLock> take_instance_lock(const std::string& name, bool& already_held) override {
    auto dir = sim::desktop_dir();
    // Without a desktop folder, the lock file goes in the system temporary directory.
    return posix::take_file_instance_lock(dir ? *dir : std::filesystem::temp_directory_path(), name, already_held);
  }

  Status registry_set_string(const std::string& key, const std::string& name, const std::string& value) override {
    return set_value(key, name, Json{{"type", "REG_SZ"}, {"data", value}});
  }

  Status registry_set_dword(const std::string& key, const std::string& name, uint32_t value) override {
    return set_value(key, name, Json{{"type", "REG_DWORD"}, {"data", value}});
  }

  Status registry_delete_value(const std::string& key, const std::string& name) override {
    LUMO_TRY(Json reg, read_registry());
    auto it = reg.find(key);
    // Deleting a value that is absent, or one under an absent key, is an error and leaves the file
    // untouched.
    if (it == reg.end() || !it->is_object() || !it->contains(name)) return make_error("valor não encontrado");
    it->erase(name);
    return write_registry(reg);
  }

  Status registry_delete_key(const std::string& key) override {
    LUMO_TRY(Json reg, read_registry());
    const std::string below = key + "\\";
    bool found = false;
    for (auto it = reg.begin(); it != reg.end();) {
      // Removes the key and every key below it by name prefix: deleting "Software\Lumo" also
      // removes "Software\Lumo\Settings" but not "Software\LumoX".
      if (it.key() == key || it.key().rfind(below, 0) == 0) {
        // erase returns the following element, so the loop advances only when nothing was removed.
        it = reg.erase(it);
        found = true;
      } else {
        ++it;
      }
    }
    if (!found) return make_error("chave não encontrada");
    return write_registry(reg);
  }

  Status create_shortcut(const std::filesystem::path& link, const Shortcut& s) override {
    const Json doc{{"target", path_utf8(s.target)},
                   {"working_dir", path_utf8(s.working_dir)},
                   {"description", s.description},
                   {"icon", path_utf8(s.icon)},
                   {"icon_index", s.icon_index}};
    std::error_code ec;
    // A failure to create the folders is left to the open below, which then fails and is reported.
    std::filesystem::create_directories(link.parent_path(), ec);
    // An existing shortcut at the path is overwritten.
    std::ofstream out(link, std::ios::binary | std::ios::trunc);
    out << json_pretty(doc) << "\n";
    if (!out) return make_error("{}: não foi possível gravar", path_utf8(link));
    return ok_status();
  }

  void schedule_folder_removal(const std::filesystem::path& folder) override { posix::remove_folder_later(folder); }
};

}  // namespace

std::unique_ptr<InstallSystem> make_sim_install_system() { return std::make_unique<SimInstallSystem>(); }

}  // namespace sim
}  // namespace lumo::platform
