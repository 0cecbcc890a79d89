/*
 * Wraps one libpulse context on its own threaded mainloop so that every wait ends at a deadline.
 * `connect` loads the library, creates the loop and the context, starts the event thread, then
 * connects under the lock and waits for READY. `wait` arms a one-shot libpulse timer that signals
 * the loop, which is how waits on the lock-held condition get a timeout. `finish` drives a pending
 * operation to completion with that same `wait`. `on_state` runs on every context state change: it
 * passes the first failure to `on_lost_` and wakes the waiters. The destructor tears down in a
 * fixed order: disconnect, stop the thread, drop the context, free the loop.
 */
#include "platform/linux/pulse_connection.h"

#include "platform/linux/pulse_library.h"

#include "core/numbers.h"

namespace lumo::platform::native_linux {

namespace {

// Timer callback run on the event thread under the loop lock, so it only signals; the woken thread
// checks the clock itself. `loop` is the mainloop that `wait` passed as user data.
void wake_waiters(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

// Whole seconds, or one digit after a comma, truncated: 3000 ms gives "3 s", 2500 ms gives "2,5
// s", 1250 ms gives "1,2 s" and 1050 ms gives "1,0 s".
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? fmt::format("{} s", ms / 1000) : fmt::format("{},{} s", ms / 1000, ms % 1000 / 100);
}

}  // namespace

Result<std::unique_ptr<PulseConnection>> PulseConnection::connect(std::string_view client_name,
                                                                  std::chrono::milliseconds timeout) {
  // The deadline is taken first, so library loading and loop setup count against the timeout too.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // `load_pulse` caches its first outcome, so each later connect without libpulse fails with the
  // same text.
  if (auto loaded = load_pulse(); !loaded.ok()) return make_error("servidor de som indisponível: {}", loaded.error());
  // Once `c` owns the object, each early return below releases what was created so far through the
  // destructor, which checks `loop_` and `ctx_` for null.
  std::unique_ptr<PulseConnection> c(new PulseConnection);
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return make_error("servidor de som indisponível: pa_threaded_mainloop_new falhou");
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Lumo");
  pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "br.com.brivan.lumo");
  c->ctx_ =
      pa_context_new_with_proplist(pa_threaded_mainloop_get_api(c->loop_), std::string(client_name).c_str(), props);
  pa_proplist_free(props);
  if (c->ctx_ == nullptr) return make_error("servidor de som indisponível: pa_context_new falhou");
  // Registered before the event thread starts, so no state change can be missed. The raw pointer
  // stays valid because `disconnect` clears the callback before the object goes away.
  pa_context_set_state_callback(c->ctx_, &PulseConnection::on_state, c.get());
  if (pa_threaded_mainloop_start(c->loop_) < 0) {
    return make_error("servidor de som indisponível: pa_threaded_mainloop_start falhou");
  }

  // Declared after `c`, so on every return the lock is released before `c`'s destructor runs, and
  // that destructor must not run with the lock held.
  PulseLock lock(*c);
  // Without NOAUTOSPAWN libpulse would start a PulseAudio of its own when none answers, which
  // under PipeWire fights pipewire-pulse for the socket.
  if (pa_context_connect(c->ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return make_error("servidor de som indisponível: {}", c->last_error());
  }
  // Each pass re-reads the state, so spurious wakes do no harm. READY ends the loop, a failed or
  // terminated state ends it with libpulse's text, and any other state sleeps until `on_state`
  // signals.
  for (;;) {
    const pa_context_state_t st = pa_context_get_state(c->ctx_);
    if (st == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(st)) return make_error("servidor de som indisponível: {}", c->last_error());
    // The state is re-read after a timed-out wait, so a context that reached READY right at the
    // deadline still succeeds on the next pass.
    if (!c->wait(deadline) && pa_context_get_state(c->ctx_) != PA_CONTEXT_READY) {
      // With the default timeout this reads "não respondeu em 2,5 s".
      return make_error("servidor de som indisponível: não respondeu em {}", seconds_text(timeout));
    }
  }
  return c;
}

// The context is disconnected under the lock so no callback runs afterwards. The loop is then
// stopped without the lock, and the context is dropped before the loop it was created on is freed.
PulseConnection::~PulseConnection() {
  // `loop_` is null only when `connect` failed at the very first allocation, and then nothing else
  // exists.
  if (loop_ == nullptr) return;
  if (ctx_ != nullptr) {
    lock();
    disconnect();
    unlock();
  }
  pa_threaded_mainloop_stop(loop_);
  if (ctx_ != nullptr) pa_context_unref(ctx_);
  pa_threaded_mainloop_free(loop_);
}

void PulseConnection::lock() { pa_threaded_mainloop_lock(loop_); }
void PulseConnection::unlock() { pa_threaded_mainloop_unlock(loop_); }
void PulseConnection::signal() { pa_threaded_mainloop_signal(loop_, 0); }

// Returns false at once, without sleeping, if the deadline has already passed.
bool PulseConnection::wait(PulseDeadline deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (now >= deadline) return false;
  // For example, 1.2 s left gives 1,200,000 µs, added to libpulse's monotonic clock to set the
  // timer's firing time.
  const auto left_us = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now).count();
  // The threaded loop's wait has no timeout of its own; a timer on the loop wakes it instead.
  pa_time_event* timer =
      pa_context_rttime_new(ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(left_us), &wake_waiters, loop_);
  // Gives up the lock while asleep and holds it again when it returns.
  pa_threaded_mainloop_wait(loop_);
  // The timer is freed whatever woke the thread, so a leftover timer never fires into a later
  // wait.
  if (timer != nullptr) pa_threaded_mainloop_get_api(loop_)->time_free(timer);
  // True when woken before the deadline, by a callback or spuriously; callers re-check their own
  // condition.
  return std::chrono::steady_clock::now() < deadline;
}

Status PulseConnection::finish(pa_operation* op, PulseDeadline deadline, std::string_view what) {
  // A null operation means libpulse refused to start the request; the context's errno says why.
  if (op == nullptr) return make_error("servidor de som recusou {}: {}", what, last_error());
  for (;;) {
    if (pa_operation_get_state(op) != PA_OPERATION_RUNNING) break;
    // A context that is no longer READY will never complete the operation. Checking on every pass
    // reports the loss at once instead of waiting out the deadline.
    if (!ready()) {
      // Cancelled before it is released, so its callback can never run later against data on the
      // caller's stack.
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return lost_error();
    }
    // As in `connect`, an operation that finishes exactly at the deadline counts as finished.
    if (!wait(deadline) && pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      pa_operation_cancel(op);
      pa_operation_unref(op);
      return make_error("servidor de som não respondeu a tempo ({})", what);
    }
  }
  // Out of the loop the operation is DONE or CANCELLED. A cancellation while the context is still
  // READY reads as a refusal, otherwise as a lost connection.
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  if (!done) return ready() ? make_error("servidor de som cancelou {}", what) : lost_error();
  return ok_status();
}

// A null `ctx_` counts as not connected.
bool PulseConnection::ready() const { return ctx_ != nullptr && pa_context_get_state(ctx_) == PA_CONTEXT_READY; }

// Reads the context's errno and needs a non-null `ctx_`.
std::string PulseConnection::last_error() const { return pa_strerror(pa_context_errno(ctx_)); }

Error PulseConnection::lost_error() const { return make_error("servidor de som caiu: {}", last_error()); }

void PulseConnection::set_lost_handler(std::function<void()> on_lost) { on_lost_ = std::move(on_lost); }

void PulseConnection::disconnect() {
  // Handlers are cleared first, so the state change caused by this disconnect neither runs
  // `on_lost_` nor reaches `on_state`.
  on_lost_ = nullptr;
  pa_context_set_state_callback(ctx_, nullptr, nullptr);
  pa_context_set_subscribe_callback(ctx_, nullptr, nullptr);
  // Disconnects only a context that is not already failed or terminated.
  if (PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_))) pa_context_disconnect(ctx_);
  // Wakes any thread in `wait`, so it re-checks and finds the context no longer ready.
  signal();
}

// Runs on the event thread with the loop lock held.
void PulseConnection::on_state(pa_context* ctx, void* self) {
  auto* c = static_cast<PulseConnection*>(self);
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx)) && c->on_lost_) {
    // Once: the context never comes back from a failed state.
    auto lost = std::move(c->on_lost_);
    // A moved-from std::function is left in a valid but unspecified state, so it is cleared
    // explicitly before the call. A handler that installs a new one therefore keeps it.
    c->on_lost_ = nullptr;
    lost();
  }
  // Signals on every state change, so both the READY loop in `connect` and waiters in `finish`
  // re-check.
  c->signal();
}

std::optional<uint32_t> pulse_process_id(const pa_proplist* props) {
  if (props == nullptr) return std::nullopt;
  const char* text = pa_proplist_gets(props, PA_PROP_APPLICATION_PROCESS_ID);
  if (text == nullptr) return std::nullopt;
  // For example, "1234" gives 1234. Anything `parse_u32` rejects gives nullopt, and so does "0".
  auto pid = parse_u32(text);
  if (!pid.ok() || *pid == 0) return std::nullopt;
  return *pid;
}

}  // namespace lumo::platform::native_linux
