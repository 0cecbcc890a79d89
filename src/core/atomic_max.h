#pragma once
// Raising a shared atomic to a maximum from many threads (finished-block counters, peak
// meters): lock-free, never lowers the value.

#include <atomic>

namespace lumo {

// Raises `cell` to at least `value`; returns the value it held before.
template <typename T>
T fetch_max(std::atomic<T>& cell, T value, std::memory_order order = std::memory_order_acq_rel) {
  T seen = cell.load(std::memory_order_relaxed);
  while (seen < value && !cell.compare_exchange_weak(seen, value, order, std::memory_order_relaxed)) {
  }
  return seen;
}

}  // namespace lumo
