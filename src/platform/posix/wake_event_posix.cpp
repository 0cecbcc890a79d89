#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>

#include "platform/wake_event.h"

namespace lumo::platform {

namespace {

// A self-pipe that is never drained: once a byte is in it, the read end stays readable, so
// every later wait returns at once, as a set event should.
class PipeWakeEvent final : public WakeEvent {
 public:
  PipeWakeEvent(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  ~PipeWakeEvent() override {
    ::close(read_fd_);
    ::close(write_fd_);
  }

  void set() noexcept override {
    // A signal handler must leave errno as it found it. A full pipe (EAGAIN) is already set.
    const int saved = errno;
    const char byte = 1;
    (void)!::write(write_fd_, &byte, 1);
    errno = saved;
  }

  bool wait_for(std::chrono::nanoseconds limit) override {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      const int timeout_ms = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT_MAX));
      pollfd p{read_fd_, POLLIN, 0};
      const int n = ::poll(&p, 1, timeout_ms);
      if (n > 0) return true;
      if (n == 0 && timeout_ms < INT_MAX) return false;
      // EINTR (the very signal that sets the event may land here) or a limit past INT_MAX ms:
      // wait again for what is left.
      if (n < 0 && errno != EINTR) return false;
    }
  }

 private:
  const int read_fd_;
  const int write_fd_;
};

}  // namespace

std::unique_ptr<WakeEvent> make_wake_event() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return std::make_unique<PollingWakeEvent>();
  return std::make_unique<PipeWakeEvent>(fds[0], fds[1]);
}

}  // namespace lumo::platform
