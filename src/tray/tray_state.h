#pragma once
// The tray application's shared state: the `TrayState` record behind one mutex, and the
// process-wide flags. Threads hold it by shared_ptr. Readers copy the record and release the
// mutex before building menus, tooltips or balloons; writers change fields and post the
// refresh message after releasing it.

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "core/stop_flag.h"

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

  // Raised once when the tray quits (its instant is not used); the supervisor's pauses wait
  // on it, so a quit ends them at once.
  StopFlag quit_requested;
  // Raised by the supervisor as its last act; the quit waiter waits on it.
  StopFlag supervisor_finished;

 private:
  mutable std::mutex mu_;
  TrayState state_;
};

}  // namespace lumo::tray
