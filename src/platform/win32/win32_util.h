#pragma once
// Helpers shared by the win32 backend: UTF-8 <-> UTF-16 at the API edge, Win32 / COM /
// NTSTATUS failures as lumo::Error, and owners for handles and COM pointers.
//
// A failure becomes an Error whose message says what was attempted and whose cause is the
// system's message text followed by the code in hex, e.g.
//   "RegGetValueW(...)" caused by "The system cannot find the file specified. (0x00000002)".

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"

namespace lumo::platform::win32 {

// Invalid UTF-8 / UTF-16 sequences become U+FFFD instead of failing.
std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Win32 error or HRESULT (user's language, no trailing line break);
// "" when the system has none.
std::string system_message(DWORD code);

// "<what>" caused by "<system text> (0xXXXXXXXX)"; an empty `what` gives the bare
// "<system text> (0xXXXXXXXX)" for callers whose message is the system's text alone.
Error win32_error(std::string_view what, DWORD code);
// The calling thread's GetLastError().
Error last_error(std::string_view what);
// HRESULTs; the Core Audio codes the system has no text for are named instead.
Error hresult_error(std::string_view what, HRESULT hr);
// NTSTATUS codes (BCrypt, ntdll) take their text from ntdll's message table.
Error ntstatus_error(std::string_view what, LONG status);

// Closes a kernel handle on scope exit. Both null and INVALID_HANDLE_VALUE mean "none".
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  UniqueHandle(UniqueHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, nullptr));
    return *this;
  }
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

// Owns one reference to a COM interface.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  ~ComPtr() { reset(); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out-parameters: releases what is held and hands out the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }
  void reset() {
    if (p_ != nullptr) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

// Memory from CoTaskMemAlloc (device ids, mix formats), freed on scope exit.
template <typename T>
class CoTaskMem {
 public:
  CoTaskMem() = default;
  CoTaskMem(const CoTaskMem&) = delete;
  CoTaskMem& operator=(const CoTaskMem&) = delete;
  ~CoTaskMem() { CoTaskMemFree(p_); }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T** put() {
    CoTaskMemFree(p_);
    p_ = nullptr;
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

}  // namespace lumo::platform::win32
