/*
 * Reads the current user's microphone consent records from the registry into a ConsentSnapshot.
 * read_microphone opens the microphone ConsentStore key and collects its subkeys through
 * read_entries, then does the same for the optional NonPackaged subkey. Each entry pairs a subkey
 * name with its LastUsedTimeStart and LastUsedTimeStop values, read by read_qword. RegKey closes
 * each opened key when it leaves scope.
 */
#include <windows.h>

#include "platform/consent_store.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {

namespace {

constexpr wchar_t kMicrophoneKey[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\CapabilityAccessManager\\ConsentStore\\microphone";
// Buffer size in wide characters for one subkey name; a longer name makes RegEnumKeyExW fail,
// which ends the listing at that point.
constexpr DWORD kNameUnits = 512;

class RegKey {
 public:
  RegKey() = default;
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  ~RegKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  HKEY* put() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

std::optional<uint64_t> read_qword(HKEY key, const std::wstring& subkey, const wchar_t* value) {
  uint64_t data = 0;
  DWORD size = sizeof(data);
  if (RegGetValueW(key, subkey.c_str(), value, RRF_RT_QWORD, nullptr, &data, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return data;
}

// Subkeys in enumeration order until the first failure, each with its two stamps.
std::vector<ConsentEntry> read_entries(HKEY key) {
  std::vector<ConsentEntry> out;
  for (DWORD index = 0;; ++index) {
    wchar_t name[kNameUnits];
    DWORD units = kNameUnits;
    if (RegEnumKeyExW(key, index, name, &units, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    const std::wstring subkey(name, units);
    out.push_back({win32::narrow(subkey), read_qword(key, subkey, L"LastUsedTimeStart"),
                   read_qword(key, subkey, L"LastUsedTimeStop")});
  }
  return out;
}

class RegistryConsentStore final : public ConsentStore {
 public:
  Result<ConsentSnapshot> read_microphone() override {
    RegKey mic;
    const LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, kMicrophoneKey, 0, KEY_READ, mic.put());
    if (status != ERROR_SUCCESS)
      return win32::win32_error("RegOpenKeyExW(HKCU\\...\\ConsentStore\\microphone)", static_cast<DWORD>(status));
    ConsentSnapshot snapshot;
    snapshot.packaged = read_entries(mic.get());
    RegKey non_packaged;
    // A missing NonPackaged key leaves non_packaged empty instead of failing; only the microphone
    // key itself is required.
    if (RegOpenKeyExW(mic.get(), L"NonPackaged", 0, KEY_READ, non_packaged.put()) == ERROR_SUCCESS)
      snapshot.non_packaged = read_entries(non_packaged.get());
    return snapshot;
  }
};

}  // namespace

namespace win32 {
std::unique_ptr<ConsentStore> make_consent_store() { return std::make_unique<RegistryConsentStore>(); }
}  // namespace win32

}  // namespace lumo::platform
