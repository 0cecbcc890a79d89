/*
 * Keeps the tray's log and reads or writes its small settings files. write_log rotates the log by
 * size and appends one timestamped line. The account label, the connection key and the local-copy
 * flag are each read straight from disk on every call. Every reader treats a missing, unreadable
 * or non-object JSON file as "absent" or false.
 */
#include "tray/tray_files.h"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/json.h"

namespace lumo::tray {

std::string log_line(const platform::LocalTime& t, std::string_view message) {
  // Each field is zero-padded to its width, so month 3 prints as 03 and second 7 as 07; the
  // message follows the bracket as it is, then a newline.
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}] {}\n", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, message);
}

void write_log(const std::filesystem::path& log_file, std::string_view message, uint64_t rotate_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(log_file.parent_path(), ec);
  // A missing log file sets ec here, which skips rotation and lets the append below create the
  // file.
  const auto size = std::filesystem::file_size(log_file, ec);
  // The test is strictly larger: a file of exactly rotate_bytes is still appended to, and it
  // rotates on the next call.
  if (!ec && size > rotate_bytes) {
    auto old = log_file;
    // replace_extension swaps only the last extension, so lumo.log becomes lumo.old.log. A failed
    // rename is ignored and the line goes into the large file.
    old.replace_extension("old.log");
    std::filesystem::rename(log_file, old, ec);
  }
  const std::string line = log_line(platform::local_time_now(), message);
  std::ofstream out(log_file, std::ios::binary | std::ios::app);
  if (!out) return;
  out.rdbuf()->pubsetbuf(nullptr, 0);  // one write of the whole line
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
}

std::optional<std::string> read_text_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::optional<std::string> read_account_label(const std::filesystem::path& config_file) {
  auto text = read_text_file(config_file);
  if (!text) return std::nullopt;
  auto parsed = json_parse(*text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  const Json& cfg = *parsed;
  // Without a token_dpapi string the configuration counts as not connected, even when it holds org
  // and user names.
  if (!json_string(cfg, "token_dpapi")) return std::nullopt;
  // "?" stands in for each name that is missing, so a connected configuration always yields a
  // label.
  std::string org = "?";
  std::string user = "?";
  if (auto it = cfg.find("org"); it != cfg.end() && it->is_object()) {
    if (auto name = json_string(*it, "name")) org = *name;
  }
  if (auto it = cfg.find("user"); it != cfg.end() && it->is_object()) {
    // The user's name wins over the email; the email is used only when name is not a string.
    if (auto name = json_string(*it, "name")) {
      user = *name;
    } else if (auto email = json_string(*it, "email")) {
      user = *email;
    }
  }
  return org + " \u00b7 " + user;
}

std::optional<std::string> read_connection_key(const std::filesystem::path& config_file) {
  auto text = read_text_file(config_file);
  if (!text) return std::nullopt;
  auto parsed = json_parse(*text);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return json_string(*parsed, "token_dpapi");
}

bool read_local_copy(const std::filesystem::path& settings_file) {
  auto text = read_text_file(settings_file);
  if (!text) return false;
  auto parsed = json_parse(*text);
  if (!parsed.ok() || !parsed->is_object()) return false;
  // A missing key, or a local_copy value that is not a boolean, reads as off.
  return json_bool(*parsed, "local_copy").value_or(false);
}

bool write_local_copy(const std::filesystem::path& settings_file, bool on) {
  std::ofstream out(settings_file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << (on ? R"({"local_copy":true})" : R"({"local_copy":false})");
  // The flush is done before the state check so that a failed write shows up in the returned
  // result, not silently at destruction.
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace lumo::tray
