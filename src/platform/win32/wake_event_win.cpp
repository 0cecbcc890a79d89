#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "platform/wake_event.h"

namespace lumo::platform {

namespace {

// A manual-reset event: once set it stays signalled for every later wait.
class WinWakeEvent final : public WakeEvent {
 public:
  explicit WinWakeEvent(HANDLE event) : event_(event) {}
  ~WinWakeEvent() override { CloseHandle(event_); }

  void set() noexcept override { SetEvent(event_); }

  bool wait_for(std::chrono::nanoseconds limit) override {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const DWORD timeout_ms = static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
      const DWORD r = WaitForSingleObject(event_, timeout_ms);
      if (r == WAIT_OBJECT_0) return true;
      if (r != WAIT_TIMEOUT) return false;
      // Only a limit past what one wait takes comes round again.
      if (timeout_ms < INFINITE - 1) return false;
    }
  }

 private:
  const HANDLE event_;
};

}  // namespace

std::unique_ptr<WakeEvent> make_wake_event() {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return std::make_unique<PollingWakeEvent>();
  return std::make_unique<WinWakeEvent>(event);
}

}  // namespace lumo::platform
