/*
 * Converts between UTF-8 and UTF-16 for Win32 calls and turns Win32, HRESULT and NTSTATUS codes
 * into Error values. Each path looks up a message text (the system table, or ntdll's table for
 * NTSTATUS) and passes it to coded_error, which adds the hex code and a fallback text.
 */
#include "platform/win32/win32_util.h"

#include <fmt/format.h>

#include "platform/audio_client_codes.h"

namespace lumo::platform::win32 {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no output buffer, only measures the result in UTF-16 units; the second
  // fills a string of exactly that size.
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

namespace {

std::string format_message(DWORD flags, HMODULE module, DWORD code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(flags | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS, module,
                                 code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  // A failed lookup gives an empty string, which coded_error then replaces with its generic text.
  if (n == 0 || text == nullptr) return {};
  std::wstring_view view(text, n);
  // System texts end with "\r\n" and sometimes a space.
  while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' '))
    view.remove_suffix(1);
  std::string out = narrow(view);
  // The buffer came from FORMAT_MESSAGE_ALLOCATE_BUFFER, so LocalFree releases it once narrow has
  // copied the view.
  LocalFree(text);
  return out;
}

Error coded_error(std::string_view what, std::string text, DWORD code) {
  if (text.empty()) text = "erro do sistema sem descrição";
  // The code always prints as eight upper-case hex digits, so code 5 shows as 0x00000005.
  Error bare(fmt::format("{} (0x{:08X})", text, code));
  if (what.empty()) return bare;
  return std::move(bare).context(std::string(what));
}

}  // namespace

std::string system_message(DWORD code) { return format_message(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code); }

Error win32_error(std::string_view what, DWORD code) { return coded_error(what, system_message(code), code); }

Error last_error(std::string_view what) { return win32_error(what, GetLastError()); }

Error hresult_error(std::string_view what, HRESULT hr) {
  // The cast keeps the bit pattern, so a negative HRESULT prints in its unsigned hex form.
  const auto code = static_cast<DWORD>(hr);
  std::string text = system_message(code);
  // FormatMessage knows none of audioclient.h's codes.
  if (text.empty()) text = std::string(audio_client_code_name(code));
  return coded_error(what, std::move(text), code);
}

Error ntstatus_error(std::string_view what, LONG status) {
  const auto code = static_cast<DWORD>(status);
  std::string text;
  if (HMODULE ntdll = GetModuleHandleW(L"ntdll.dll"))
    text = format_message(FORMAT_MESSAGE_FROM_HMODULE, ntdll, code);
  return coded_error(what, std::move(text), code);
}

}  // namespace lumo::platform::win32
