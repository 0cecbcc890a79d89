/*
 * Plays a scripted capture session against the shared FakeClock and stop flag. Each open() call
 * takes the next FakeOpen from the script and returns its failure or a ScriptedStream over its
 * wakes. Every wait_for_data moves the clock and makes that wake's packets ready;
 * next_packet_frames and read_packet then drain them one at a time. When the wakes run out, the
 * stream raises the stop at the current tick. Threads from enter_thread count their own
 * destruction in `left`.
 */
#include "capture_fakes.h"

namespace lumo::testing {

class ScriptedStream final : public platform::PacketCaptureStream {
 public:
  ScriptedStream(ScriptedEndpoints& owner, FakeOpen plan, uint16_t channels)
      : owner_(owner), wakes_(plan.wakes.begin(), plan.wakes.end()), buffer_frames_(plan.buffer_frames),
        channels_(channels) {}

  uint32_t buffer_frames() const override { return buffer_frames_; }

  void wait_for_data() override {
    // With no wakes left the stop is raised at the current tick, so the worker ends instead of
    // waiting again.
    if (wakes_.empty()) {
      owner_.stop_->raise(static_cast<uint64_t>(owner_.clock_.ticks_100ns()));
      return;
    }
    FakeWake w = std::move(wakes_.front());
    wakes_.pop_front();
    owner_.clock_.advance_ticks(w.advance_ticks);
    ready_.assign(w.packets.begin(), w.packets.end());
    lose_ = w.lose;
    dry_ = w.dry;
    // Raised after the packets are loaded, so the stop comes before any of them is read.
    if (w.stop_at) owner_.stop_->raise(*w.stop_at);
  }

  Result<uint32_t> next_packet_frames() override {
    // A packet of 0 frames still reports 1, so the worker reads it instead of taking the buffer as
    // empty.
    if (!ready_.empty()) return ready_.front().frames == 0 ? 1U : ready_.front().frames;
    // The loss shows only once every ready packet has been read.
    if (lose_) return *lose_;
    if (dry_) {
      // Stands in for a worker that would spin here forever.
      if (++dry_reads_ > 1000) return Error("o esvaziamento não terminou");
      return 480U;
    }
    // Zero means nothing more until the next wake.
    return 0U;
  }

  Result<platform::AudioPacket> read_packet() override {
    // A read with nothing ready gives a default packet.
    if (ready_.empty()) return platform::AudioPacket{};
    FakePacket p = std::move(ready_.front());
    ready_.pop_front();
    // For example, 480 frames on 2 channels give 960 copies of `fill`.
    if (p.samples.empty()) p.samples.assign(static_cast<size_t>(p.frames) * channels_, p.fill);
    // The returned data points into bytes_, so it stays valid only until the next read_packet.
    bytes_ = pcm_bytes(p.samples);
    platform::AudioPacket out;
    out.frames = p.frames;
    out.qpc_100ns = p.qpc;
    out.silent = p.silent;
    out.data = p.null_data ? nullptr : bytes_.data();
    return out;
  }

  Status release_packet(uint32_t) override { return ok_status(); }
  void stop() override { ++owner_.streams_stopped; }

 private:
  ScriptedEndpoints& owner_;
  std::deque<FakeWake> wakes_;
  std::deque<FakePacket> ready_;
  std::optional<Error> lose_;
  bool dry_ = false;
  int dry_reads_ = 0;
  std::vector<uint8_t> bytes_;
  uint32_t buffer_frames_;
  uint16_t channels_;
};

// Counts its leaving in the endpoints' tally.
class CountedThread final : public platform::AudioThread {
 public:
  explicit CountedThread(int& left) : left_(left) {}
  ~CountedThread() override { ++left_; }

 private:
  int& left_;
};

Result<std::unique_ptr<platform::AudioThread>> ScriptedEndpoints::enter_thread() {
  if (enter_error) return *enter_error;
  ++entered;
  return std::unique_ptr<platform::AudioThread>(std::make_unique<CountedThread>(left));
}

Result<std::unique_ptr<platform::AudioCaptureStream>> ScriptedEndpoints::open(platform::AudioSourceKind, uint32_t,
                                                                              platform::AudioStreamFormat format) {
  ++attempts;
  // Counted before the script is checked, so a failing or exhausted attempt can still raise the
  // stop. With stop_at_attempt 3, the third call raises it and still returns its plan.
  if (stop_at_attempt != 0 && attempts >= stop_at_attempt) stop_->raise(static_cast<uint64_t>(clock_.ticks_100ns()));
  if (script.empty()) return exhausted;
  FakeOpen plan = std::move(script.front());
  script.pop_front();
  if (plan.fail) return *plan.fail;
  // The requested channel count shapes the samples built from `fill`.
  return std::unique_ptr<platform::AudioCaptureStream>(new ScriptedStream(*this, std::move(plan), format.channels));
}

std::vector<uint8_t> pcm_bytes(const std::vector<int16_t>& samples) {
  std::vector<uint8_t> out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) {
    // The cast keeps the two's-complement bits, and the low byte goes first: -2 becomes 0xFFFE,
    // written as FE then FF.
    const auto u = static_cast<uint16_t>(s);
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

}  // namespace lumo::testing
