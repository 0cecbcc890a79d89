#pragma once
// One libpulse client connection with its own event thread (pa_threaded_mainloop), used by
// the sound endpoints (one connection per open stream) and the session listing. It serves
// PulseAudio and PipeWire (through pipewire-pulse) alike. Every wait is bounded: connecting
// and each introspection operation end with an error at their deadline instead of hanging on
// a server that stopped answering.
//
// Threads: libpulse calls back on the connection's event thread with the loop lock held.
// Any other thread calls into libpulse (and into the methods marked "lock held") only inside
// a `PulseLock`. A callback must never take the lock: it already runs under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

struct pa_context;
struct pa_operation;
struct pa_proplist;
struct pa_threaded_mainloop;

namespace lumo::platform::native_linux {

using PulseDeadline = std::chrono::steady_clock::time_point;

// Connecting and every introspection question get this long.
inline constexpr std::chrono::milliseconds kPulseConnectTimeout{2500};
inline constexpr std::chrono::milliseconds kPulseOperationTimeout{2500};

class PulseConnection {
 public:
  // Connects to the server libpulse finds (PULSE_SERVER, else the user's runtime folder) and
  // never starts one. Fails with "servidor de som indisponível: <libpulse's text>".
  static Result<std::unique_ptr<PulseConnection>> connect(std::string_view client_name,
                                                          std::chrono::milliseconds timeout = kPulseConnectTimeout);
  // Stops the event thread. The caller must not hold the lock, and must have dropped its
  // streams and its callbacks' targets first (or called `disconnect` under the lock).
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* mainloop() const { return loop_; }
  pa_context* context() const { return ctx_; }

  void lock();
  void unlock();

  // Lock held. Wakes every thread in `wait`; callbacks call it when something a waiter may
  // look at changed.
  void signal();
  // Lock held. Sleeps until a callback signals or the deadline passes (false then). Wakes
  // spuriously too: callers loop on their own condition.
  bool wait(PulseDeadline deadline);
  // Lock held. Waits for `op` to complete (its callbacks must `signal` at the end), and
  // releases it. At the deadline the operation is cancelled, so its callback never runs
  // afterwards: a caller may point it at stack data. `what` names the question in errors.
  Status finish(pa_operation* op, PulseDeadline deadline, std::string_view what);
  // Lock held. Whether the context is still connected.
  bool ready() const;
  // Lock held. The context's last error as libpulse words it.
  std::string last_error() const;
  // Lock held. The error to report when the context is gone, "servidor de som caiu: <text>".
  Error lost_error() const;
  // Lock held. `on_lost` runs on the event thread, lock held, once the context fails or ends
  // (the server died or closed the connection).
  void set_lost_handler(std::function<void()> on_lost);
  // Lock held. Disconnects from the server; no callback of this connection runs afterwards.
  void disconnect();

 private:
  PulseConnection() = default;
  static void on_state(pa_context* ctx, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  std::function<void()> on_lost_;
};

// Holds a connection's loop lock for a scope.
class PulseLock {
 public:
  explicit PulseLock(PulseConnection& c) : c_(c) { c_.lock(); }
  ~PulseLock() { c_.unlock(); }
  PulseLock(const PulseLock&) = delete;
  PulseLock& operator=(const PulseLock&) = delete;

 private:
  PulseConnection& c_;
};

// The process a stream or a client belongs to, from "application.process.id": nullopt when
// the property is absent (module-internal streams), not a decimal number, or 0.
std::optional<uint32_t> pulse_process_id(const pa_proplist* props);

}  // namespace lumo::platform::native_linux
