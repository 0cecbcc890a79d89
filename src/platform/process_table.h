#pragma once
// Process table facility: one snapshot of every process on the machine (Windows: a
// Toolhelp snapshot, CreateToolhelp32Snapshot + Process32FirstW/NextW).
//
// Callers take a snapshot, use it and drop it; nothing is cached between calls, so two
// snapshots may disagree. Any thread may call.

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace lumo::platform {

struct ProcessEntry {
  uint32_t pid = 0;
  uint32_t parent = 0;  // the pid the process was started by; that process may be gone
  std::string name;     // executable file name as the system reports it (UTF-8), e.g. "ms-teams.exe"

  bool operator==(const ProcessEntry&) const = default;
};

class ProcessTableSource {
 public:
  virtual ~ProcessTableSource() = default;
  // Every process, in the system's enumeration order. A snapshot the system refuses is an
  // error carrying the system's message; an empty list is a valid answer.
  virtual Result<std::vector<ProcessEntry>> snapshot() = 0;
};

// This process's id (GetCurrentProcessId / getpid).
uint32_t current_process_id();

}  // namespace lumo::platform
