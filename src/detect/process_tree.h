#pragma once
// Process families over one process snapshot: which processes are the separate instances of
// a program, and which process a helper (a browser tab, a web view) belongs to.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/process_table.h"

namespace lumo {

using platform::ProcessEntry;

// A snapshot keyed by process id. A pid listed twice keeps its first entry.
class ProcessTable {
 public:
  ProcessTable() = default;
  explicit ProcessTable(const std::vector<ProcessEntry>& entries);

  const ProcessEntry* find(uint32_t pid) const;
  const std::map<uint32_t, ProcessEntry>& entries() const { return by_pid_; }
  bool empty() const { return by_pid_.empty(); }

 private:
  std::map<uint32_t, ProcessEntry> by_pid_;
};

// Names are compared lowercased, and a 15-byte name matches any name it begins: that is how
// Linux cuts the comm it reports for a process whose executable cannot be read.

// Every process named `exe` whose parent is gone or has another name: one per running
// instance, lowest pid first.
std::vector<ProcessEntry> find_roots(const ProcessTable& table, std::string_view exe);

// The process to record for `pid`: walks up while the parent has the same name (a browser's
// renderers and audio service, on Windows and Linux alike), and from a hosted helper into
// whatever hosts it: msedgewebview2.exe, WebKitGTK's WebKitWebProcess and the bwrap sandbox
// around it (but never into svchost, explorer, services, systemd or init).
// At most 32 steps, so a cycle in the table cannot hang it. nullopt when pid is not in the table.
std::optional<ProcessEntry> app_root(const ProcessTable& table, uint32_t pid);

}  // namespace lumo
