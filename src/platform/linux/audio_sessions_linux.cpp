// The native Linux audio sessions through libpulse: sink-inputs are playback sessions,
// source-outputs recording from a real source are microphone users.
//
// Facts this code relies on (PulseAudio 16.1, PipeWire 0.3.65):
// - A stream's process is its "application.process.id" property (the client's, merged in by
//   the server); module-internal streams (loopbacks, remaps) have none.
// - Recording from a ".monitor" source is loopback, not use of a microphone; such a source
//   has monitor_of_sink set (PipeWire too).
// - Under PipeWire a new source-output is first listed unlinked, with source index
//   PA_INVALID_INDEX; it gets its real source a moment later.
// - A paused stream is corked; muting is not corking.

#include <mutex>
#include <set>

#include "platform/linux/native_parts.h"
#include "platform/linux/pulse_connection.h"
#include "platform/linux/pulse_library.h"

namespace lumo::platform::native_linux {

namespace {

AudioSessionState state_of(int corked) { return corked ? AudioSessionState::kInactive : AudioSessionState::kActive; }

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

class PulseSessions final : public AudioSessionSource {
 public:
  Result<std::vector<AudioSessionEntry>> list_sessions(AudioFlow flow) override {
    std::lock_guard serial(mu_);
    return list_locked(flow);
  }

 private:
  Result<std::vector<AudioSessionEntry>> list_locked(AudioFlow flow);

  std::mutex mu_;
  // Kept between calls, dropped and made again when the server went away.
  std::unique_ptr<PulseConnection> conn_;
};

struct Collected {
  PulseConnection* conn = nullptr;
  std::vector<AudioSessionEntry> sessions;
  // Sources that are not a sink's monitor; a recorder of a source that appeared after the
  // listing is left for the next call.
  std::set<uint32_t> real_sources;
  struct Recorder {
    uint32_t pid;
    uint32_t source;
    AudioSessionState state;
  };
  std::vector<Recorder> recorders;
};

Result<std::vector<AudioSessionEntry>> PulseSessions::list_locked(AudioFlow flow) {
  bool stale = false;
  if (conn_) {
    PulseLock lock(*conn_);
    stale = !conn_->ready();
  }
  if (!conn_ || stale) {
    conn_.reset();
    LUMO_TRY(conn_, PulseConnection::connect("Lumo: sessões"));
  }
  const auto deadline = std::chrono::steady_clock::now() + kPulseOperationTimeout;
  Collected c;
  c.conn = conn_.get();
  Status done = ok_status();
  {
    PulseLock lock(*conn_);
    pa_context* ctx = conn_->context();
    if (flow == AudioFlow::kRender) {
      done = conn_->finish(pa_context_get_sink_input_info_list(
                               ctx,
                               [](pa_context*, const pa_sink_input_info* i, int, void* u) {
                                 auto* out = static_cast<Collected*>(u);
                                 if (i != nullptr) {
                                   if (auto pid = pulse_process_id(i->proplist)) {
                                     out->sessions.push_back({*pid, state_of(i->corked)});
                                   }
                                 }
                                 out->conn->signal();
                               },
                               &c),
                           deadline, "a lista de fluxos de saída");
    } else {
      done = conn_->finish(pa_context_get_source_info_list(
                               ctx,
                               [](pa_context*, const pa_source_info* i, int, void* u) {
                                 auto* out = static_cast<Collected*>(u);
                                 if (i != nullptr && i->monitor_of_sink == PA_INVALID_INDEX &&
                                     !(i->name != nullptr && ends_with(i->name, ".monitor"))) {
                                   out->real_sources.insert(i->index);
                                 }
                                 out->conn->signal();
                               },
                               &c),
                           deadline, "a lista de entradas");
      if (done.ok()) {
        done = conn_->finish(pa_context_get_source_output_info_list(
                                 ctx,
                                 [](pa_context*, const pa_source_output_info* i, int, void* u) {
                                   auto* out = static_cast<Collected*>(u);
                                   if (i != nullptr && i->source != PA_INVALID_INDEX) {
                                     if (auto pid = pulse_process_id(i->proplist)) {
                                       out->recorders.push_back({*pid, i->source, state_of(i->corked)});
                                     }
                                   }
                                   out->conn->signal();
                                 },
                                 &c),
                             deadline, "a lista de fluxos de entrada");
      }
    }
  }
  if (!done.ok()) {
    // A server that stopped answering in time is not trusted with the next question either.
    conn_.reset();
    return std::move(done).error();
  }
  for (const auto& r : c.recorders) {
    if (c.real_sources.count(r.source) != 0) c.sessions.push_back({r.pid, r.state});
  }
  return std::move(c.sessions);
}

}  // namespace

std::unique_ptr<AudioSessionSource> make_pulse_audio_sessions() { return std::make_unique<PulseSessions>(); }

}  // namespace lumo::platform::native_linux
