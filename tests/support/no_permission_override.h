#pragma once

// Lets a test make a file unreadable even when the suite runs as root: root reads a mode-000
// file only through the DAC override capabilities, so this drops them from the calling
// thread's effective set for the guard's lifetime (threads it starts meanwhile inherit the
// reduced set). The permitted set is untouched, so the destructor can raise them again.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace lumo::testing {

class NoPermissionOverride {
 public:
  NoPermissionOverride() {
    if (!load()) return;
    saved_ = data_[0].effective;
    data_[0].effective &= ~(bit(CAP_DAC_OVERRIDE) | bit(CAP_DAC_READ_SEARCH));
    active_ = store();
  }
  ~NoPermissionOverride() {
    if (!active_) return;
    data_[0].effective = saved_;
    store();
  }
  NoPermissionOverride(const NoPermissionOverride&) = delete;
  NoPermissionOverride& operator=(const NoPermissionOverride&) = delete;

  // True when the override is gone: an ordinary user never had it, root has now dropped it.
  [[nodiscard]] bool in_effect() const { return active_ || ::geteuid() != 0; }

 private:
  static std::uint32_t bit(int cap) { return std::uint32_t{1} << cap; }
  bool load() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    return ::syscall(SYS_capget, &header_, data_) == 0;
  }
  bool store() { return ::syscall(SYS_capset, &header_, data_) == 0; }

  __user_cap_header_struct header_{};
  __user_cap_data_struct data_[2]{};
  std::uint32_t saved_ = 0;
  bool active_ = false;
};

}  // namespace lumo::testing
