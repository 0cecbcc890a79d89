#pragma once
// The tray application's shared state: the `TrayState` record behind one mutex, and the
// process-wide flags. Threads hold it by shared_ptr. Readers copy the record and release the
// mutex before building menus, tooltips or balloons; writers change fields and post the
// refresh message after releasing it.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

namespace lumo::tray {

struct TrayState {
  std::string engine_state;                  // "aguardando", "gravando", "enviando", "parado", "erro", …
  std::optional<std::string> account;        // absent: not connected
  std::optional<std::string> pairing_code;   // present while a pairing runs; "" until printed
  std::optional<std::string> meeting_title;  // the meeting being recorded
  bool auto_paused = false;                  // memory only: every start begins unpaused
};

class TrayShared {
 public:
  TrayState copy() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  template <typename Fn>
  auto update(Fn&& fn) {
    std::lock_guard lock(mu_);
    return fn(state_);
  }

  std::atomic<bool> quit_requested{false};
  std::atomic<bool> supervisor_finished{false};

 private:
  mutable std::mutex mu_;
  TrayState state_;
};

}  // namespace lumo::tray
