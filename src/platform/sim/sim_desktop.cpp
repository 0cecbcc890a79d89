/*
 * Reads the simulated desktop from the folder in LUMO_SIM_DESKTOP, parsing desktop.json afresh on
 * every call, and hands out single sections or paths to media files beside it. With no variable or
 * no file, the desktop is an empty object, so every section reads as null.
 */
#include "platform/sim/sim_desktop.h"

#include <fstream>
#include <sstream>

#include "core/file_io.h"
#include "core/paths.h"
#include "platform/environment.h"

namespace lumo::platform::sim {

std::optional<std::filesystem::path> desktop_dir() {
  auto v = env_var("LUMO_SIM_DESKTOP");
  if (!v || v->empty()) return std::nullopt;
  return utf8_path(*v);
}

Result<Json> read_desktop() {
  auto dir = desktop_dir();
  if (!dir) return Json::object();
  const auto file = *dir / "desktop.json";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return Json::object();
  auto text = read_whole_file(file);
  if (!text.ok()) return make_error("{}: não foi possível ler", path_utf8(file));
  auto parsed = json_parse(*text);
  if (!parsed.ok()) return std::move(parsed).error().context(fmt::format("{}: JSON inválido", path_utf8(file)));
  if (!parsed->is_object()) return make_error("{}: o desktop simulado deve ser um objeto JSON", path_utf8(file));
  return parsed;
}

Result<Json> read_section(const char* name) {
  LUMO_TRY(Json desk, read_desktop());
  auto it = desk.find(name);
  if (it == desk.end()) return Json();
  return *it;
}

std::filesystem::path desktop_file(const std::string& relative) {
  auto dir = desktop_dir();
  const auto rel = utf8_path(relative);
  // An absolute path, or any path when no desktop is set, is returned unchanged; "media/a.png"
  // with desktop /tmp/d gives /tmp/d/media/a.png.
  if (!dir || rel.is_absolute()) return rel;
  return *dir / rel;
}

}  // namespace lumo::platform::sim
