#include "detect/process_tree.h"

#include <array>
#include <utility>

#include "core/lowercase.h"

namespace lumo {

namespace {

// Linux cuts a process's comm to 15 bytes, and comm is the name of a process whose exe link
// cannot be read (another user's, a non-dumpable sandboxed child).
constexpr size_t kCommBytes = 15;

// Both lowercase.
bool same_program(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.size() > b.size()) std::swap(a, b);
  return a.size() == kCommBytes && b.starts_with(a);
}

// Helpers that belong to whatever started them: Windows' web view, WebKitGTK's web process
// (the sound and microphone of apps built on it), and bubblewrap, which WebKitGTK and Flatpak
// put between an app and its sandboxed helpers.
constexpr std::array<std::string_view, 3> kHostedHelpers{"msedgewebview2.exe", "webkitwebprocess", "bwrap"};
// The system's own processes are never a helper's app.
constexpr std::array<std::string_view, 5> kSystemHosts{"svchost.exe", "explorer.exe", "services.exe", "systemd",
                                                       "init"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (same_program(n, name)) return true;
  return false;
}

}  // namespace

ProcessTable::ProcessTable(const std::vector<ProcessEntry>& entries) {
  for (const auto& e : entries) by_pid_.emplace(e.pid, e);
}

const ProcessEntry* ProcessTable::find(uint32_t pid) const {
  auto it = by_pid_.find(pid);
  return it == by_pid_.end() ? nullptr : &it->second;
}

std::vector<ProcessEntry> find_roots(const ProcessTable& table, std::string_view exe) {
  const std::string want = to_lower(exe);
  std::vector<ProcessEntry> roots;
  for (const auto& [pid, p] : table.entries()) {
    if (!same_program(to_lower(p.name), want)) continue;
    const ProcessEntry* parent = table.find(p.parent);
    if (!parent || !same_program(to_lower(parent->name), want)) roots.push_back(p);
  }
  return roots;  // the map walks pids in ascending order
}

std::optional<ProcessEntry> app_root(const ProcessTable& table, uint32_t pid) {
  const ProcessEntry* current = table.find(pid);
  if (!current) return std::nullopt;
  for (int step = 0; step < 32; ++step) {
    const ProcessEntry* parent = table.find(current->parent);
    if (!parent || parent->pid == current->pid) break;
    const std::string name = to_lower(current->name);
    const std::string parent_name = to_lower(parent->name);
    const bool hosted_helper = listed(kHostedHelpers, name) && !listed(kSystemHosts, parent_name);
    if (!same_program(name, parent_name) && !hosted_helper) break;
    current = parent;
  }
  return *current;
}

}  // namespace lumo
