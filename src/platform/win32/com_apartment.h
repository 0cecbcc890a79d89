#pragma once
// Membership of the calling thread in COM's multithreaded apartment for one scope.

#include <windows.h>
// windows.h first: objbase.h needs its types.
#include <objbase.h>

#include "core/error.h"
#include "platform/win32/win32_util.h"

namespace lumo::platform::win32 {

class ComApartment {
 public:
  // A thread already in a single-threaded apartment (RPC_E_CHANGED_MODE) can still use the
  // free-threaded audio objects, so that counts as joined, without a matching leave.
  static Result<ComApartment> join() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (hr == RPC_E_CHANGED_MODE) return ComApartment(false);
    if (FAILED(hr)) return hresult_error("CoInitializeEx", hr);
    return ComApartment(true);
  }
  ComApartment(ComApartment&& o) noexcept : joined_(std::exchange(o.joined_, false)) {}
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
  ComApartment& operator=(ComApartment&&) = delete;
  ~ComApartment() {
    if (joined_) CoUninitialize();
  }

 private:
  explicit ComApartment(bool joined) : joined_(joined) {}
  bool joined_ = false;
};

}  // namespace lumo::platform::win32
