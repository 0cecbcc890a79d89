// The native Linux sound sources through libpulse, for PulseAudio and for PipeWire (through
// pipewire-pulse): the default source (microphone), the default sink's monitor (system
// loopback), and one application's sound: the sink monitor narrowed to each of its
// sink-inputs (pa_stream_set_monitor_stream), mixed into one track.
//
// Each open stream has its own connection and event thread. libpulse's callbacks (on that
// thread) place what arrives on the clock and queue finished packets; the capture thread
// only waits on the queue and takes packets from it.
//
// Facts this code relies on (PulseAudio 16.1, PipeWire 0.3.65):
// - Record data arrives in pieces of 4 to 1,920 bytes; a record stream without a fragment
//   size of its own gets about 2 s per piece, hence PA_STREAM_ADJUST_LATENCY and fragsize.
// - The first record stream on an idle null sink may deliver nothing for about 1 s (later
//   ones start within 10-17 ms); the application track is filled by the clock meanwhile.
// - Under PipeWire a monitor stream narrowed to a sink-input is re-linked to the whole sink
//   monitor when that sink-input goes away, unless opened with PA_STREAM_DONT_MOVE: every
//   other application's sound would leak into the track. With it, the stream fails instead
//   (PulseAudio ends narrowed streams when their sink-input goes or moves, too).
// - Under PipeWire a new sink-input is first listed with no sink (PA_INVALID_INDEX); a change
//   event brings its sink a moment later.
// - An application that restarts its playback gets a new sink-input with the same pid; only
//   the subscription to sink-input events sees it.
// - A killed server fails the context at once ("Connection terminated"); a missing one
//   refuses the connection at once.

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ticks.h"
#include "platform/clock.h"
#include "platform/linux/native_parts.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/pulse_library.h"
#include "platform/linux/pulse_timeline.h"

namespace lumo::platform::native_linux {

namespace {

constexpr uint32_t kFragmentMs = 20;
// How far behind the clock the application mix is handed out: pieces arriving this late
// (scheduling on a busy machine, the server's own fragments) still land in place.
constexpr uint32_t kMixDelayMs = 200;
constexpr uint32_t kMixTickMs = 20;
// Placement of arrivals (see pulse_timeline.h).
constexpr uint32_t kGapMs = 60;
constexpr uint32_t kDriftWindowMs = 2000;
constexpr uint32_t kDriftMs = 20;
constexpr uint32_t kMaxPacketMs = 100;
// Packets waiting for a capture thread that stopped reading are dropped beyond this.
constexpr uint32_t kMaxQueuedMs = 10'000;
// A sink-input whose monitor keeps failing is given up after this many attachments.
constexpr int kMaxAttachments = 10;
constexpr auto kWaitForDataLimit = std::chrono::milliseconds(50);

uint64_t now_ticks() { return static_cast<uint64_t>(std::max<int64_t>(real_clock().ticks_100ns(), 0)); }

int64_t frames_since(uint64_t origin_ticks, uint64_t now, uint32_t rate_hz) {
  return now > origin_ticks ? static_cast<int64_t>(frames_in_ticks(now - origin_ticks, rate_hz)) : 0;
}

// The clock position of timeline frame `frame`; 0 ("none") before the clock's start.
uint64_t ticks_at_frame(uint64_t origin_ticks, int64_t frame, uint32_t rate_hz) {
  if (frame >= 0) return origin_ticks + ticks_in_frames(static_cast<uint64_t>(frame), rate_hz);
  const uint64_t back = ticks_in_frames(static_cast<uint64_t>(-frame), rate_hz);
  return back < origin_ticks ? origin_ticks - back : 0;
}

uint32_t frames_in_ms(uint32_t ms, uint32_t rate_hz) {
  return static_cast<uint32_t>(static_cast<uint64_t>(ms) * rate_hz / 1000);
}

// The parent of `pid` from /proc/<pid>/stat, whose fourth field follows the command name in
// parentheses (which may itself hold spaces and parentheses).
std::optional<uint32_t> parent_pid(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  unsigned long parent = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %lu", &state, &parent) != 2) return std::nullopt;
  return static_cast<uint32_t>(parent);
}

bool in_process_tree(uint32_t pid, uint32_t root) {
  // The depth bound guards against a parent loop read across a pid being reused.
  for (int depth = 0; depth < 256 && pid > 1; ++depth) {
    if (pid == root) return true;
    auto parent = parent_pid(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return pid == root;
}

// Packets handed from the event thread to the capture thread.
struct QueuedPacket {
  std::vector<uint8_t> pcm;  // empty: silence
  uint32_t frames = 0;
  uint64_t qpc_100ns = 0;
};

class Inbox {
 public:
  explicit Inbox(uint32_t max_frames) : max_frames_(max_frames) {}

  void push(QueuedPacket&& p) {
    {
      std::lock_guard lock(mu_);
      queued_frames_ += p.frames;
      packets_.push_back(std::move(p));
      while (queued_frames_ > max_frames_ && packets_.size() > 1) {
        queued_frames_ -= packets_.front().frames;
        packets_.pop_front();
      }
    }
    cv_.notify_one();
  }

  // Only the first loss is kept: it is the cause, later ones follow from it.
  void fail(Error e) {
    {
      std::lock_guard lock(mu_);
      if (lost_) return;
      lost_ = std::move(e);
    }
    cv_.notify_one();
  }

  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [this] { return !packets_.empty() || lost_.has_value(); });
  }

  std::deque<QueuedPacket> take(std::optional<Error>& lost) {
    std::lock_guard lock(mu_);
    std::deque<QueuedPacket> out;
    out.swap(packets_);
    queued_frames_ = 0;
    lost = lost_;
    return out;
  }

 private:
  const uint32_t max_frames_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<QueuedPacket> packets_;
  uint64_t queued_frames_ = 0;
  std::optional<Error> lost_;
};

class RecordStream;

// Receives what a record stream delivers, on the event thread.
class RecordOwner {
 public:
  virtual ~RecordOwner() = default;
  // `pcm` holds `frames` whole frames from timeline frame `start` on; null: silence.
  virtual void on_pcm(RecordStream& from, int64_t start, const uint8_t* pcm, uint32_t frames) = 0;
  // The stream failed or was ended by the server.
  virtual void on_ended(RecordStream& from) = 0;
};

// One pa_stream recording from a source, optionally narrowed to one sink-input. Created and
// destroyed with the loop lock held.
class RecordStream {
 public:
  struct Options {
    std::string name;
    std::string source;  // empty: the server's default source
    std::optional<uint32_t> sink_input;
    bool dont_move = false;
  };

  static Result<std::unique_ptr<RecordStream>> create(PulseConnection& conn, RecordOwner& owner,
                                                      const AudioStreamFormat& format, uint64_t origin_ticks,
                                                      const Options& opt) {
    const pa_sample_spec sample_format{PA_SAMPLE_S16LE, format.rate_hz, static_cast<uint8_t>(format.channels)};
    pa_channel_map map;
    pa_channel_map_init_extend(&map, sample_format.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_stream* s = pa_stream_new(conn.context(), opt.name.c_str(), &sample_format, &map);
    if (s == nullptr) return make_error("servidor de som recusou a gravação: {}", conn.last_error());
    std::unique_ptr<RecordStream> r(new RecordStream(s, conn, owner, format, origin_ticks));
    if (opt.sink_input) pa_stream_set_monitor_stream(s, *opt.sink_input);
    pa_stream_set_read_callback(s, &RecordStream::on_read, r.get());
    pa_stream_set_state_callback(s, &RecordStream::on_state, r.get());
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(-1);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &sample_format));
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | (opt.dont_move ? PA_STREAM_DONT_MOVE : 0));
    if (pa_stream_connect_record(s, opt.source.empty() ? nullptr : opt.source.c_str(), &attr, flags) < 0) {
      return make_error("servidor de som recusou a gravação de {}: {}",
                        opt.source.empty() ? "entrada padrão" : opt.source, conn.last_error());
    }
    return r;
  }

  ~RecordStream() {
    pa_stream_set_read_callback(s_, nullptr, nullptr);
    pa_stream_set_state_callback(s_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(s_))) pa_stream_disconnect(s_);
    pa_stream_unref(s_);
  }
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  pa_stream_state_t state() const { return pa_stream_get_state(s_); }

 private:
  RecordStream(pa_stream* s, PulseConnection& conn, RecordOwner& owner, const AudioStreamFormat& format,
               uint64_t origin_ticks)
      : s_(s),
        conn_(conn),
        owner_(owner),
        rate_hz_(format.rate_hz),
        frame_bytes_(format.channels * 2U),
        origin_ticks_(origin_ticks),
        placer_(frames_in_ms(kGapMs, format.rate_hz), frames_in_ms(kDriftWindowMs, format.rate_hz),
                frames_in_ms(kDriftMs, format.rate_hz)) {}

  static void on_read(pa_stream* s, size_t, void* self) {
    auto* r = static_cast<RecordStream*>(self);
    const uint64_t now = now_ticks();
    for (;;) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
      const auto* bytes = static_cast<const uint8_t*>(data);
      // A hole (no data, nonzero size) is time the server skipped: silence keeps it in place.
      if (bytes == nullptr) {
        r->carry_.insert(r->carry_.end(), n, 0);
      } else {
        r->carry_.insert(r->carry_.end(), bytes, bytes + n);
      }
      pa_stream_drop(s);
    }
    const auto frames = static_cast<uint32_t>(r->carry_.size() / r->frame_bytes_);
    if (frames == 0) return;
    const Placement at = r->placer_.place(frames_since(r->origin_ticks_, now, r->rate_hz_), frames);
    if (at.skip < frames) {
      r->owner_.on_pcm(*r, at.start, r->carry_.data() + static_cast<size_t>(at.skip) * r->frame_bytes_,
                       frames - at.skip);
    }
    // A piece may end inside a frame; the rest of that frame comes with the next piece.
    r->carry_.erase(r->carry_.begin(), r->carry_.begin() + static_cast<std::ptrdiff_t>(frames) * r->frame_bytes_);
  }

  static void on_state(pa_stream* s, void* self) {
    auto* r = static_cast<RecordStream*>(self);
    const pa_stream_state_t st = pa_stream_get_state(s);
    r->conn_.signal();
    // The owner may destroy the stream here: nothing touches `r` afterwards.
    if (st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED) r->owner_.on_ended(*r);
  }

  pa_stream* s_;
  PulseConnection& conn_;
  RecordOwner& owner_;
  uint32_t rate_hz_;
  uint32_t frame_bytes_;
  uint64_t origin_ticks_;
  ArrivalPlacer placer_;
  std::vector<uint8_t> carry_;
};

// What both kinds of capture share: the connection, the clock origin, the packet queue, and
// the capture thread's side of the interface.
class PulseCapture : public AudioCaptureStream, protected RecordOwner {
 public:
  uint32_t buffer_frames() const override { return frames_in_ms(2 * kMaxPacketMs, format_.rate_hz); }

  void wait_for_data() override { inbox_.wait(kWaitForDataLimit); }

  Status read_available(const AudioPacketTaker& take) override {
    std::optional<Error> lost;
    std::deque<QueuedPacket> packets = inbox_.take(lost);
    for (const QueuedPacket& q : packets) {
      AudioPacket p;
      p.frames = q.frames;
      p.qpc_100ns = q.qpc_100ns;
      p.silent = q.pcm.empty();
      p.data = q.pcm.empty() ? nullptr : q.pcm.data();
      LUMO_TRY_STATUS(take(p));
    }
    if (lost) return *lost;
    return ok_status();
  }

  void stop() override {
    PulseLock lock(*conn_);
    release_locked();
  }

 protected:
  PulseCapture(std::unique_ptr<PulseConnection> conn, AudioStreamFormat format)
      : conn_(std::move(conn)),
        format_(format),
        frame_bytes_(format.channels * 2U),
        origin_ticks_(now_ticks()),
        max_packet_frames_(std::max<uint32_t>(frames_in_ms(kMaxPacketMs, format.rate_hz), 1)),
        inbox_(frames_in_ms(kMaxQueuedMs, format.rate_hz)) {
    PulseLock lock(*conn_);
    conn_->set_lost_handler([this] { inbox_.fail(conn_->lost_error()); });
    // Lost between connecting and here: the handler will not be called any more.
    if (!conn_->ready()) inbox_.fail(conn_->lost_error());
  }

  // Lock held: drops the record streams and timers so nothing more is produced.
  virtual void release_locked() = 0;

  // For the derived destructor, while its members still live: after this no callback of the
  // connection runs, so the event thread never sees a half-destroyed capture.
  void shut_down() {
    PulseLock lock(*conn_);
    release_locked();
    conn_->disconnect();
  }

  void queue(int64_t start, const uint8_t* pcm, uint32_t frames) {
    while (frames > 0) {
      const uint32_t n = std::min(frames, max_packet_frames_);
      QueuedPacket q;
      q.frames = n;
      q.qpc_100ns = ticks_at_frame(origin_ticks_, start, format_.rate_hz);
      if (pcm != nullptr) {
        q.pcm.assign(pcm, pcm + static_cast<size_t>(n) * frame_bytes_);
        pcm += static_cast<size_t>(n) * frame_bytes_;
      }
      inbox_.push(std::move(q));
      start += n;
      frames -= n;
    }
  }

  std::unique_ptr<PulseConnection> conn_;
  const AudioStreamFormat format_;
  const uint32_t frame_bytes_;
  const uint64_t origin_ticks_;
  const uint32_t max_packet_frames_;
  Inbox inbox_;
};

// The default source or the default sink's monitor: one record stream passed through.
class DeviceCapture final : public PulseCapture {
 public:
  DeviceCapture(std::unique_ptr<PulseConnection> conn, AudioStreamFormat format)
      : PulseCapture(std::move(conn), format) {}

  ~DeviceCapture() override { shut_down(); }

  Status start(AudioSourceKind kind, PulseDeadline deadline) {
    PulseLock lock(*conn_);
    LUMO_TRY(std::string source, source_name(kind, deadline));
    RecordStream::Options opt;
    opt.name = kind == AudioSourceKind::kMicrophone ? "Lumo: microfone" : "Lumo: som do sistema";
    // The microphone follows the default source when it changes (the server moves streams
    // that named no device); the monitor is named, so it stays.
    opt.source = kind == AudioSourceKind::kMicrophone ? std::string() : source;
    LUMO_TRY(stream_, RecordStream::create(*conn_, *this, format_, origin_ticks_, opt));
    for (;;) {
      const pa_stream_state_t st = stream_->state();
      if (st == PA_STREAM_READY) return ok_status();
      if (!PA_STREAM_IS_GOOD(st)) {
        stream_.reset();
        return conn_->ready() ? make_error("servidor de som recusou a gravação de {}: {}", source, conn_->last_error())
                              : conn_->lost_error();
      }
      if (!conn_->wait(deadline) && stream_->state() != PA_STREAM_READY) {
        stream_.reset();
        return make_error("servidor de som não abriu a gravação de {} a tempo", source);
      }
    }
  }

 private:
  // Lock held. The source to record: the default sink's monitor, or the default source when
  // it is a real one (PulseAudio falls back to a monitor when there is no microphone).
  Result<std::string> source_name(AudioSourceKind kind, PulseDeadline deadline) {
    struct Defaults {
      PulseConnection* conn;
      std::string sink, source;
    } defaults{conn_.get(), {}, {}};
    LUMO_TRY_STATUS(conn_->finish(pa_context_get_server_info(
                                      conn_->context(),
                                      [](pa_context*, const pa_server_info* i, void* u) {
                                        auto* d = static_cast<Defaults*>(u);
                                        if (i != nullptr) {
                                          d->sink = i->default_sink_name ? i->default_sink_name : "";
                                          d->source = i->default_source_name ? i->default_source_name : "";
                                        }
                                        d->conn->signal();
                                      },
                                      &defaults),
                                  deadline, "informações do servidor"));
    struct Found {
      PulseConnection* conn;
      bool seen = false;
      std::string monitor;      // a sink's monitor source
      bool is_monitor = false;  // a source that monitors a sink
    } found{conn_.get()};
    if (kind == AudioSourceKind::kSystemLoopback) {
      if (defaults.sink.empty()) return make_error("nenhuma saída de som padrão no servidor de som");
      LUMO_TRY_STATUS(conn_->finish(pa_context_get_sink_info_by_name(
                                        conn_->context(), defaults.sink.c_str(),
                                        [](pa_context*, const pa_sink_info* i, int, void* u) {
                                          auto* f = static_cast<Found*>(u);
                                          if (i != nullptr) {
                                            f->seen = true;
                                            f->monitor = i->monitor_source_name ? i->monitor_source_name : "";
                                          }
                                          f->conn->signal();
                                        },
                                        &found),
                                    deadline, "a saída padrão"));
      if (!found.seen || found.monitor.empty()) {
        return make_error("a saída de som padrão ({}) não tem monitor", defaults.sink);
      }
      return found.monitor;
    }
    if (defaults.source.empty()) return make_error("nenhum microfone: o servidor de som não tem entrada padrão");
    LUMO_TRY_STATUS(conn_->finish(pa_context_get_source_info_by_name(
                                      conn_->context(), defaults.source.c_str(),
                                      [](pa_context*, const pa_source_info* i, int, void* u) {
                                        auto* f = static_cast<Found*>(u);
                                        if (i != nullptr) {
                                          f->seen = true;
                                          f->is_monitor = i->monitor_of_sink != PA_INVALID_INDEX;
                                        }
                                        f->conn->signal();
                                      },
                                      &found),
                                  deadline, "a entrada padrão"));
    if (!found.seen) return make_error("nenhum microfone: a entrada padrão ({}) não existe", defaults.source);
    if (found.is_monitor) {
      return make_error("nenhum microfone: a entrada padrão ({}) é o monitor de uma saída", defaults.source);
    }
    return defaults.source;
  }

  void release_locked() override { stream_.reset(); }

  void on_pcm(RecordStream&, int64_t start, const uint8_t* pcm, uint32_t frames) override { queue(start, pcm, frames); }

  void on_ended(RecordStream&) override {
    inbox_.fail(conn_->ready() ? make_error("servidor de som encerrou a gravação: {}", conn_->last_error())
                               : conn_->lost_error());
    conn_->signal();
  }

  std::unique_ptr<RecordStream> stream_;
};

// One process tree's sound: a monitor stream per sink-input of the tree, followed through the
// server's sink and sink-input events, mixed on the clock.
class TreeCapture final : public PulseCapture {
 public:
  TreeCapture(std::unique_ptr<PulseConnection> conn, AudioStreamFormat format, uint32_t root)
      : PulseCapture(std::move(conn), format),
        root_(root),
        mix_(format.channels, max_packet_frames_, frames_in_ms(kMaxQueuedMs, format.rate_hz)),
        delay_frames_(frames_in_ms(kMixDelayMs, format.rate_hz)) {}

  ~TreeCapture() override { shut_down(); }

  Status start(PulseDeadline deadline) {
    PulseLock lock(*conn_);
    pa_context* ctx = conn_->context();
    pa_context_set_subscribe_callback(ctx, &TreeCapture::on_event, this);
    // Subscribed before listing, so nothing that appears in between is missed.
    LUMO_TRY_STATUS(conn_->finish(
        pa_context_subscribe(
            ctx, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SINK_INPUT),
            [](pa_context*, int, void* u) { static_cast<PulseConnection*>(u)->signal(); }, conn_.get()),
        deadline, "avisos de fluxos"));
    LUMO_TRY_STATUS(
        conn_->finish(pa_context_get_sink_info_list(ctx, &TreeCapture::on_sink, this), deadline, "as saídas"));
    LUMO_TRY_STATUS(conn_->finish(pa_context_get_sink_input_info_list(ctx, &TreeCapture::on_input, this), deadline,
                                  "os fluxos de saída"));
    tick_ = pa_context_rttime_new(ctx, pa_rtclock_now() + kMixTickMs * PA_USEC_PER_MSEC, &TreeCapture::on_tick, this);
    if (tick_ == nullptr) return make_error("servidor de som: temporizador indisponível");
    return ok_status();
  }

 private:
  void release_locked() override {
    if (tick_ != nullptr) {
      pa_threaded_mainloop_get_api(conn_->mainloop())->time_free(tick_);
      tick_ = nullptr;
    }
    pa_context_set_subscribe_callback(conn_->context(), nullptr, nullptr);
    members_.clear();
    waiting_.clear();
  }

  static void on_event(pa_context* ctx, pa_subscription_event_type_t t, uint32_t index, void* self) {
    auto* me = static_cast<TreeCapture*>(self);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        me->monitors_.erase(index);
      } else if (pa_operation* op = pa_context_get_sink_info_by_index(ctx, index, &TreeCapture::on_sink, me)) {
        pa_operation_unref(op);
      }
    } else if (facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT) {
      if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        me->members_.erase(index);
        me->waiting_.erase(index);
        me->attachments_.erase(index);
      } else {
        me->query_input(index);
      }
    }
  }

  void query_input(uint32_t index) {
    if (!conn_->ready()) return;
    if (pa_operation* op = pa_context_get_sink_input_info(conn_->context(), index, &TreeCapture::on_input, this)) {
      pa_operation_unref(op);
    }
  }

  static void on_sink(pa_context*, const pa_sink_info* i, int, void* self) {
    auto* me = static_cast<TreeCapture*>(self);
    me->conn_->signal();
    if (i == nullptr) return;
    me->monitors_[i->index] = i->monitor_source;
    // Sink-inputs seen before their sink.
    std::vector<uint32_t> ready;
    for (const auto& [input, sink] : me->waiting_) {
      if (sink == i->index) ready.push_back(input);
    }
    for (uint32_t input : ready) {
      me->waiting_.erase(input);
      me->attach(input, i->index);
    }
  }

  static void on_input(pa_context*, const pa_sink_input_info* i, int, void* self) {
    auto* me = static_cast<TreeCapture*>(self);
    me->conn_->signal();
    if (i == nullptr || me->members_.count(i->index) != 0) return;
    const auto pid = pulse_process_id(i->proplist);
    if (!pid || !in_process_tree(*pid, me->root_)) return;
    // PipeWire lists a new stream before linking it to a sink.
    if (i->sink == PA_INVALID_INDEX) return;
    if (me->monitors_.count(i->sink) == 0) {
      me->waiting_[i->index] = i->sink;
      return;
    }
    me->attach(i->index, i->sink);
  }

  void attach(uint32_t input, uint32_t sink) {
    if (members_.count(input) != 0 || ++attachments_[input] > kMaxAttachments) return;
    auto monitor = monitors_.find(sink);
    if (monitor == monitors_.end() || monitor->second == PA_INVALID_INDEX) return;
    RecordStream::Options opt;
    opt.name = "Lumo: som do aplicativo";
    // By index: names need not be unique under PipeWire.
    opt.source = std::to_string(monitor->second);
    opt.sink_input = input;
    opt.dont_move = true;
    auto stream = RecordStream::create(*conn_, *this, format_, origin_ticks_, opt);
    if (stream.ok()) members_[input] = std::move(stream).value();
  }

  static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* self) {
    auto* me = static_cast<TreeCapture*>(self);
    const int64_t until = frames_since(me->origin_ticks_, now_ticks(), me->format_.rate_hz) - me->delay_frames_;
    me->mix_.emit_until(
        until, [me](MixedPacket&& p) { me->queue(p.start, p.pcm.empty() ? nullptr : p.pcm.data(), p.frames); });
    pa_context_rttime_restart(me->conn_->context(), e, pa_rtclock_now() + kMixTickMs * PA_USEC_PER_MSEC);
  }

  void on_pcm(RecordStream&, int64_t start, const uint8_t* pcm, uint32_t frames) override {
    mix_.add(start, pcm, frames);
  }

  void on_ended(RecordStream& from) override {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
      if (it->second.get() != &from) continue;
      const uint32_t input = it->first;
      members_.erase(it);
      // The sink-input may live on (moved to another sink, which ends narrowed monitors):
      // look again and follow it.
      query_input(input);
      return;
    }
  }

  const uint32_t root_;
  TimelineMix mix_;
  const int64_t delay_frames_;
  pa_time_event* tick_ = nullptr;
  std::map<uint32_t, uint32_t> monitors_;                      // sink -> its monitor source
  std::map<uint32_t, std::unique_ptr<RecordStream>> members_;  // sink-input -> its monitor stream
  std::map<uint32_t, uint32_t> waiting_;                       // sink-input -> a sink not yet known
  std::map<uint32_t, int> attachments_;
};

class NoThread final : public AudioThread {};

class PulseEndpoints final : public AudioEndpoints {
 public:
  bool supports_process_loopback() const override { return true; }

  // libpulse has no per-thread set-up.
  Result<std::unique_ptr<AudioThread>> enter_thread() override { return std::unique_ptr<AudioThread>(new NoThread); }

  Result<std::unique_ptr<AudioCaptureStream>> open(AudioSourceKind kind, uint32_t pid,
                                                   AudioStreamFormat format) override {
    if (auto loaded = load_pulse(); !loaded.ok()) return make_error("servidor de som indisponível: {}", loaded.error());
    const pa_sample_spec sample_format{PA_SAMPLE_S16LE, format.rate_hz,
                                       static_cast<uint8_t>(std::min<uint16_t>(format.channels, 255))};
    if (format.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&sample_format)) {
      return make_error("formato de som inválido ({} Hz, {} canais)", format.rate_hz, format.channels);
    }
    if (kind == AudioSourceKind::kProcessTree && pid == 0) {
      return make_error("captura do aplicativo sem processo (pid 0)");
    }
    const auto deadline = std::chrono::steady_clock::now() + kPulseConnectTimeout + kPulseOperationTimeout;
    LUMO_TRY(auto conn, PulseConnection::connect("Lumo"));
    if (kind == AudioSourceKind::kProcessTree) {
      auto capture = std::make_unique<TreeCapture>(std::move(conn), format, pid);
      LUMO_TRY_STATUS(capture->start(deadline));
      return std::unique_ptr<AudioCaptureStream>(std::move(capture));
    }
    auto capture = std::make_unique<DeviceCapture>(std::move(conn), format);
    LUMO_TRY_STATUS(capture->start(kind, deadline));
    return std::unique_ptr<AudioCaptureStream>(std::move(capture));
  }
};

}  // namespace

std::unique_ptr<AudioEndpoints> make_pulse_audio_endpoints() { return std::make_unique<PulseEndpoints>(); }

}  // namespace lumo::platform::native_linux
