/*
 * Wraps the Windows DPAPI as a DataProtection. protect encrypts bytes with CryptProtectData,
 * passing no entropy and no machine-wide flag; unprotect reverses it with CryptUnprotectData. Both
 * turn the input span into a DATA_BLOB through input_blob. Both pass DPAPI's output buffer to
 * take_blob, which copies it out, wipes it and frees it.
 */
#include <windows.h>
// windows.h first: dpapi.h needs its types.
#include <dpapi.h>

#include <limits>

#include "platform/data_protection.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {

namespace {

// DPAPI hands out LocalAlloc memory.
Bytes take_blob(DATA_BLOB& blob) {
  Bytes out(blob.pbData, blob.pbData + blob.cbData);
  // Wiping before LocalFree keeps the cleartext from lingering in freed heap memory.
  SecureZeroMemory(blob.pbData, blob.cbData);
  LocalFree(blob.pbData);
  return out;
}

Result<DATA_BLOB> input_blob(std::span<const uint8_t> bytes) {
  // A span longer than a DWORD can count fails here rather than being cut short by the cast below.
  if (bytes.size() > std::numeric_limits<DWORD>::max()) return Error("dados grandes demais para o DPAPI");
  return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

class Dpapi final : public DataProtection {
 public:
  Result<Bytes> protect(std::span<const uint8_t> clear, std::string_view description) override {
    LUMO_TRY(DATA_BLOB in, input_blob(clear));
    const std::wstring desc = win32::widen(description);
    DATA_BLOB out{};
    // CRYPTPROTECT_UI_FORBIDDEN makes the call fail rather than show a prompt.
    if (!CryptProtectData(&in, desc.c_str(), nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return win32::last_error("");
    return take_blob(out);
  }

  Result<Bytes> unprotect(std::span<const uint8_t> blob) override {
    LUMO_TRY(DATA_BLOB in, input_blob(blob));
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
      return win32::last_error("");
    return take_blob(out);
  }
};

}  // namespace

namespace win32 {
std::unique_ptr<DataProtection> make_dpapi_protection() { return std::make_unique<Dpapi>(); }
}  // namespace win32

}  // namespace lumo::platform
