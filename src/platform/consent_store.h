#pragma once
// Microphone consent store facility: the per-app usage stamps Windows keeps under
// HKCU\Software\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\microphone.
// Packaged apps have a subkey each directly under that key; desktop apps have theirs under
// its "NonPackaged" subkey, named by the executable's path with '#' for '\'.
//
// One read() opens the key once and gathers both levels (Windows: RegOpenKeyExW with
// KEY_READ, RegEnumKeyExW from index 0 until the first failure, RegGetValueW with
// RRF_RT_QWORD for each stamp). Any thread may call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace lumo::platform {

struct ConsentEntry {
  std::string name;  // the subkey name, UTF-8 (invalid units replaced)
  // FILETIME stamps of the last microphone use; nullopt when the value is missing or is
  // not a QWORD. A Stop of 0 with a Start set means "in use now".
  std::optional<uint64_t> last_used_start;
  std::optional<uint64_t> last_used_stop;

  bool operator==(const ConsentEntry&) const = default;
};

struct ConsentSnapshot {
  // Subkeys of the microphone key, in enumeration order (the NonPackaged subkey itself may
  // be among them; callers skip it).
  std::vector<ConsentEntry> packaged;
  // Subkeys of microphone\NonPackaged; empty when that subkey cannot be opened.
  std::vector<ConsentEntry> non_packaged;
};

class ConsentStore {
 public:
  virtual ~ConsentStore() = default;
  // An error when the microphone key itself cannot be opened.
  virtual Result<ConsentSnapshot> read_microphone() = 0;
};

}  // namespace lumo::platform
