/*
 * Lists running processes through a Toolhelp snapshot, giving each one's id, parent id and
 * narrowed executable name. make_process_table builds the source, and every snapshot call takes a
 * fresh snapshot. A walk with no entries returns an empty list. A walk stopped by any error other
 * than ERROR_NO_MORE_FILES fails as a whole, so a partial list is never returned.
 */
#include <windows.h>
// windows.h first: tlhelp32.h needs its types.
#include <tlhelp32.h>

#include "platform/process_table.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {

namespace {

class ToolhelpProcessTable final : public ProcessTableSource {
 public:
  Result<std::vector<ProcessEntry>> snapshot() override {
    win32::UniqueHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap.valid()) return win32::last_error("CreateToolhelp32Snapshot");
    std::vector<ProcessEntry> out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    if (!Process32FirstW(snap.get(), &entry)) {
      if (GetLastError() == ERROR_NO_MORE_FILES) return out;
      return win32::last_error("Process32FirstW");
    }
    do {
      out.push_back({entry.th32ProcessID, entry.th32ParentProcessID, win32::narrow(entry.szExeFile)});
      // Each Process32NextW call needs dwSize set in the entry it fills.
      entry.dwSize = sizeof(entry);
    } while (Process32NextW(snap.get(), &entry));
    // The walk ends with ERROR_NO_MORE_FILES; anything else cut the list short.
    if (GetLastError() != ERROR_NO_MORE_FILES) return win32::last_error("Process32NextW");
    return out;
  }
};

}  // namespace

namespace win32 {
std::unique_ptr<ProcessTableSource> make_process_table() { return std::make_unique<ToolhelpProcessTable>(); }
}  // namespace win32

uint32_t current_process_id() { return GetCurrentProcessId(); }

}  // namespace lumo::platform
