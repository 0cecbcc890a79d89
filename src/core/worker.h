#pragma once
// The one way this code base runs a long-lived body on a thread of its own.
//
//   auto w = Worker<Summary>::start("captura", [inputs = std::move(inputs)](std::stop_token st) {
//     return run(inputs, st);                        // Result<Summary>
//   });
//   w->request_stop();
//   if (!w->join_for(10s)) { /* left behind: it owns its inputs, so that is safe */ }
//   auto outcome = w->outcome();                     // done / failed / crashed
//
// Ownership: the body is moved into the thread and owns everything it touches. Anything it
// shares with other threads must be held by `shared_ptr` (or be process-lived), never by a
// reference into the caller's stack: a worker that misses its deadline keeps running after the
// caller has returned, possibly until the process exits.
//
// The shared record (state, outcome, stop source) is reference-counted between the thread and
// the `Worker` handle, so either may outlive the other. An exception that escapes the body is
// caught at the thread's edge and recorded as `kCrashed` with its text; it never reaches
// `std::terminate`.
//
// Threads: every member may be called from any thread, but a `Worker` handle is meant to have
// one owner. Destroying a handle whose thread still runs detaches the thread (it is "left
// behind"); destroying one whose thread has ended joins it.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/error.h"
#include "core/waitable_stop.h"

namespace lumo {

// A worker's stop token as a waitable stop: a body hands it to `Clock::sleep_for(d, stop)`
// and the worker's request_stop wakes that sleep at once (through a std::stop_callback).
class TokenStop final : public WaitableStop {
 public:
  explicit TokenStop(std::stop_token st) : st_(std::move(st)) {}
  bool stopped() const noexcept override { return st_.stop_requested(); }
  bool wait_for(std::chrono::nanoseconds limit) const override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // The stop_token overload registers a stop_callback that notifies `cv`.
    (void)cv.wait_for(lock, st_, limit, [] { return false; });
    return st_.stop_requested();
  }

 private:
  std::stop_token st_;
};

// Sleeps for `d` or until a stop is requested through `st`, whichever comes first; false when
// the stop came. For bodies that poll.
inline bool sleep_unless_stopped(const std::stop_token& st, std::chrono::steady_clock::duration d) {
  return !TokenStop(st).wait_for(d);
}

enum class WorkerState {
  kRunning = 1,
  kDone,     // the body returned a value
  kFailed,   // the body returned an error
  kCrashed,  // an exception escaped the body
};

// What became of a finished body. `crash` holds the escaped exception's text when it crashed.
template <typename Summary>
struct WorkerOutcome {
  WorkerState state = WorkerState::kRunning;
  std::optional<Result<Summary>> result;  // set for kDone and kFailed
  std::string crash;                      // set for kCrashed

  bool crashed() const { return state == WorkerState::kCrashed; }
};

template <typename Summary>
class Worker {
 public:
  // Starts `body(std::stop_token) -> Result<Summary>` on a new thread. Fails with
  // "failed to spawn thread" when the system has no thread to give.
  template <typename Body>
  static Result<std::unique_ptr<Worker>> start(std::string name, Body body) {
    auto shared = std::make_shared<Shared>();
    shared->name = std::move(name);
    std::unique_ptr<Worker> w(new Worker(shared));
    try {
      w->thread_ = std::thread([shared, body = std::move(body)]() mutable {
        Finish(*shared, [&] { return body(shared->stop.get_token()); });
      });
    } catch (const std::system_error&) {
      return Error("failed to spawn thread");
    }
    return w;
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  ~Worker() {
    if (!thread_.joinable()) return;
    if (finished()) {
      thread_.join();
    } else {
      thread_.detach();  // left behind; it owns what it touches
    }
  }

  const std::string& name() const { return shared_->name; }
  void request_stop() { shared_->stop.request_stop(); }
  std::stop_token stop_token() const { return shared_->stop.get_token(); }

  WorkerState state() const {
    std::lock_guard lock(shared_->mu);
    return shared_->outcome.state;
  }
  bool finished() const { return state() != WorkerState::kRunning; }

  // Waits until the body has ended or `limit` has passed; true when it ended (the thread is
  // then joined). A false answer leaves the thread running untouched.
  bool join_for(std::chrono::steady_clock::duration limit) {
    {
      std::unique_lock lock(shared_->mu);
      if (!shared_->cv.wait_for(lock, limit,
                                [&] { return shared_->outcome.state != WorkerState::kRunning; })) {
        return false;
      }
    }
    if (thread_.joinable()) thread_.join();
    return true;
  }

  // Waits without a limit.
  void join() {
    {
      std::unique_lock lock(shared_->mu);
      shared_->cv.wait(lock, [&] { return shared_->outcome.state != WorkerState::kRunning; });
    }
    if (thread_.joinable()) thread_.join();
  }

  // The outcome once finished (moved out: call once); nullopt while running.
  std::optional<WorkerOutcome<Summary>> take_outcome() {
    std::lock_guard lock(shared_->mu);
    if (shared_->outcome.state == WorkerState::kRunning) return std::nullopt;
    return std::move(shared_->outcome);
  }

  // The outcome folded into one result: a crash becomes an error whose message is
  // `crash_message` and whose cause is the exception's text. Only after the body ended.
  Result<Summary> take_result(std::string crash_message) {
    auto o = take_outcome();
    if (!o) return Error(shared_->name + " ainda em execução");
    if (o->crashed()) {
      Error e(o->crash.empty() ? std::string("unknown exception") : o->crash);
      return e.context(std::move(crash_message));
    }
    return std::move(*o->result);
  }

 private:
  struct Shared {
    std::string name;
    std::stop_source stop;
    std::mutex mu;
    std::condition_variable cv;
    WorkerOutcome<Summary> outcome;
  };

  explicit Worker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  template <typename Run>
  static void Finish(Shared& s, Run&& run) noexcept {
    WorkerOutcome<Summary> out;
    try {
      auto r = run();
      out.state = r.ok() ? WorkerState::kDone : WorkerState::kFailed;
      out.result.emplace(std::move(r));
    } catch (const std::exception& e) {
      out.state = WorkerState::kCrashed;
      out.crash = e.what();
    } catch (...) {
      out.state = WorkerState::kCrashed;
      out.crash = "unknown exception";
    }
    {
      std::lock_guard lock(s.mu);
      s.outcome = std::move(out);
    }
    s.cv.notify_all();
  }

  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

}  // namespace lumo
