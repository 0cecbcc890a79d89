#include "detect/process_tree.h"

#include "detect/lowercase.h"

namespace lumo {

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
    if (to_lower(p.name) != want) continue;
    const ProcessEntry* parent = table.find(p.parent);
    if (!parent || to_lower(parent->name) != want) roots.push_back(p);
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
    const bool same_program = name == parent_name;
    const bool hosted_web_view = name == "msedgewebview2.exe" && parent_name != "svchost.exe" &&
                                 parent_name != "explorer.exe" && parent_name != "services.exe";
    if (!same_program && !hosted_web_view) break;
    current = parent;
  }
  return *current;
}

}  // namespace lumo
