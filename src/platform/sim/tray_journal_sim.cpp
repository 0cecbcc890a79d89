#include "platform/sim/tray_journal_sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/paths.h"
#include "platform/sim/sim_desktop.h"

namespace lumo::platform::sim {
namespace {

void append_text(const std::filesystem::path& file, const std::string& line) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string data = line + "\n";
  [[maybe_unused]] auto n = ::write(fd, data.data(), data.size());
  ::close(fd);
}

}  // namespace

void journal(Json event) {
  auto dir = desktop_dir();
  if (!dir) return;
  event["pid"] = static_cast<int64_t>(::getpid());
  append_text(*dir / "tray-journal.jsonl", json_compact(event));
}

void append_input(const Json& line) {
  auto dir = desktop_dir();
  if (!dir) return;
  append_text(*dir / "tray-input.jsonl", json_compact(line));
}

std::optional<Json> take_input(const char* kind) {
  auto dir = desktop_dir();
  if (!dir) return std::nullopt;
  std::ifstream in(*dir / "tray-input.jsonl", std::ios::binary);
  if (!in) return std::nullopt;
  const auto taken_dir = *dir / "tray-input.taken";
  std::error_code ec;
  std::filesystem::create_directories(taken_dir, ec);
  std::string line;
  for (int index = 0; std::getline(in, line); ++index) {
    // A line still being written has no line break yet; getline hands it over only at the
    // end of the file, where a half line fails to parse and is left for the next look.
    auto parsed = json_parse(line);
    if (!parsed.ok() || !parsed->is_object() || !parsed->contains(kind)) continue;
    const auto marker = taken_dir / std::to_string(index);
    // O_EXCL makes the claim atomic between processes reading the same file.
    const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) continue;
    ::close(fd);
    return *parsed;
  }
  return std::nullopt;
}

std::optional<Json> wait_for_input(const char* kind, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto got = take_input(kind)) return got;
    if (std::chrono::steady_clock::now() >= deadline || !desktop_dir()) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace lumo::platform::sim
