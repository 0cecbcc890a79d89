#pragma once
// The uploader's counters, read without a lock by the recording session's status display and
// by flush's progress watchdog. Created zero for each uploader run.

#include <atomic>
#include <cstdint>

namespace lumo {

struct UploadStats {
  std::atomic<uint64_t> bytes_sent{0};    // body bytes of accepted block and frame uploads
  std::atomic<uint64_t> requests_ok{0};   // requests answered Ok (create, blocks, frames, finish)
  std::atomic<bool> token_rejected{false};  // the service answered 401
  std::atomic<bool> offline{false};       // set by every transient failure, cleared by every Ok
  std::atomic<uint64_t> files_sent{0};    // blocks and frames accepted
  std::atomic<int64_t> retry_at_ticks{0}; // while a retry is waited for: the clock's ticks of the next attempt, else 0
};

}  // namespace lumo
