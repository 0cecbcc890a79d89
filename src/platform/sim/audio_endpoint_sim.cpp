// Stands in for WASAPI capture (default microphone, render loopback, process-tree loopback):
// plays the simulated desktop's "audio_sources" against a clock (the real monotonic one in the
// engine), so the capture worker's alignment, loss and retry handling run for real on Linux.
#include "platform/sim/audio_endpoint_sim.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "core/paths.h"
#include "core/ticks.h"
#include "core/wav_header.h"
#include "platform/audio_client_codes.h"
#include "platform/clock.h"
#include "platform/sim/sim_desktop.h"

namespace lumo::platform {

namespace {

uint64_t now_ticks(Clock& clock) { return static_cast<uint64_t>(std::max<int64_t>(clock.ticks_100ns(), 0)); }

// Sleeps at least `ticks`, in the clock's whole milliseconds.
void sleep_ticks(Clock& clock, uint64_t ticks) {
  clock.sleep_for(std::chrono::milliseconds((ticks + kTicksPerMs - 1) / kTicksPerMs));
}

// The HRESULTs a real endpoint gives in the same situations, in the form the win32 backend
// reports them.
Error endpoint_error(const char* call, const char* text, uint32_t hresult) {
  return make_error("{}: {} (0x{:08X})", call, text, hresult);
}

// The same for an audio client code, named and numbered from the one table.
Error endpoint_error(const char* call, std::string_view audclnt_name) {
  return endpoint_error(call, std::string(audclnt_name).c_str(), audio_client_code(audclnt_name));
}

// Something that makes sound: a tone or a WAV file, at its own rate and channel count.
struct Voice {
  double tone_hz = 0;
  double amplitude = 0;
  // Interleaved; shared with the decoded-file cache and every other stream playing the file.
  std::shared_ptr<const std::vector<int16_t>> pcm;
  uint32_t wav_rate = 0;
  uint16_t wav_channels = 0;
  bool loop = false;

  // The sample of output channel `ch` at output frame `frame` (frames since the source began).
  double sample(uint64_t frame, uint32_t rate, uint16_t ch) const {
    if (wav_rate == 0) {
      const double cycles = std::fmod(tone_hz * static_cast<double>(frame), static_cast<double>(rate));
      return amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * cycles / rate);
    }
    const uint64_t frames = pcm->size() / wav_channels;
    if (frames == 0) return 0;
    // The system's converter stands behind AUTOCONVERTPCM; nearest sample is enough here.
    uint64_t src = frame * wav_rate / rate;
    if (src >= frames) {
      if (!loop) return 0;
      src %= frames;
    }
    return (*pcm)[src * wav_channels + ch % wav_channels];
  }
};

struct Loss {
  uint64_t at_ticks = 0;   // since the source began
  uint64_t end_ticks = 0;
};

// What one source does, from its desktop entry.
struct SourcePlan {
  std::vector<Voice> voices;
  uint64_t start_delay_ticks = 0;
  int64_t refuse = 0;  // negative: every opening fails
  std::vector<Loss> losses;
  uint64_t activation_ms = 0;
  // What GetBufferSize reports, when the entry says; some process-loopback clients report 0.
  std::optional<uint32_t> reported_buffer_frames;
};

// A decoded WAV file and the file state it was decoded from.
struct DecodedWav {
  std::filesystem::file_time_type modified;
  uintmax_t bytes = 0;
  uint32_t rate_hz = 0;
  uint16_t channels = 0;
  std::shared_ptr<const std::vector<int16_t>> pcm;
};

// Every opening plays the desktop's files from the start, and a recording reopens its sources
// often: files are decoded once per path and decoded again only when their modification time
// or size changes (a test replaces a file by renaming a new one over it).
class WavCache {
 public:
  Result<DecodedWav> get(const std::filesystem::path& path) {
    std::error_code ec;
    const auto modified = std::filesystem::last_write_time(path, ec);
    const auto bytes = ec ? 0 : std::filesystem::file_size(path, ec);
    if (!ec) {
      std::lock_guard lock(mu_);
      if (auto it = files_.find(path); it != files_.end() && it->second.modified == modified &&
                                        it->second.bytes == bytes) {
        return it->second;
      }
    }
    LUMO_TRY(DecodedWav d, decode(path));
    if (!ec) {
      d.modified = modified;
      d.bytes = bytes;
      std::lock_guard lock(mu_);
      // Desktops name a handful of files; a long run of renamed ones must not pile up.
      if (files_.size() >= kMaxFiles && !files_.count(path)) files_.erase(files_.begin());
      files_[path] = d;
    }
    return d;
  }

 private:
  static constexpr size_t kMaxFiles = 16;

  static Result<DecodedWav> decode(const std::filesystem::path& path) {
    const auto bytes = read_whole_file(path);
    if (!bytes.ok()) return make_error("{}: não foi possível ler", path_utf8(path));
    const auto wav = parse_wav(*bytes);
    if (!wav.ok()) return make_error("{}: {}", path_utf8(path), wav.error().message());
    DecodedWav d;
    d.channels = wav->channels;
    d.rate_hz = wav->rate_hz;
    auto pcm = std::make_shared<std::vector<int16_t>>(wav->data_bytes / 2);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes->data()) + wav->data_offset;
    for (size_t i = 0; i < pcm->size(); ++i) (*pcm)[i] = static_cast<int16_t>(data[2 * i] | data[2 * i + 1] << 8);
    d.pcm = std::move(pcm);
    return d;
  }

  std::mutex mu_;
  std::map<std::filesystem::path, DecodedWav> files_;
};

Result<Voice> load_wav(const std::string& name, bool loop) {
  static WavCache cache;
  LUMO_TRY(DecodedWav d, cache.get(sim::desktop_file(name)));
  Voice v;
  v.loop = loop;
  v.wav_channels = d.channels;
  v.wav_rate = d.rate_hz;
  v.pcm = std::move(d.pcm);
  return v;
}

Result<SourcePlan> read_plan(const Json& entry, const std::string& what) {
  SourcePlan plan;
  if (entry.is_null()) return plan;
  if (!entry.is_object()) return make_error("audio_sources: {} não é um objeto", what);
  if (auto wav = json_string(entry, "wav")) {
    LUMO_TRY(Voice v, load_wav(*wav, json_bool(entry, "loop").value_or(false)));
    plan.voices.push_back(std::move(v));
  } else if (auto hz = json_number(entry, "tone_hz")) {
    Voice v;
    v.tone_hz = *hz;
    v.amplitude = std::clamp(json_number(entry, "amplitude").value_or(0.5), 0.0, 1.0);
    plan.voices.push_back(v);
  }
  plan.start_delay_ticks = json_uint(entry, "start_ms").value_or(0) * kTicksPerMs;
  if (auto always = json_bool(entry, "refuse")) {
    plan.refuse = *always ? -1 : 0;
  } else if (auto n = json_uint(entry, "refuse")) {
    plan.refuse = static_cast<int64_t>(std::min<uint64_t>(*n, std::numeric_limits<int32_t>::max()));
  }
  if (auto it = entry.find("losses"); it != entry.end() && it->is_array()) {
    for (const Json& l : *it) {
      const uint64_t at = json_uint(l, "at_ms").value_or(0) * kTicksPerMs;
      plan.losses.push_back({at, at + json_uint(l, "ms").value_or(0) * kTicksPerMs});
    }
  }
  plan.activation_ms = json_uint(entry, "activation_ms").value_or(0);
  if (auto frames = json_uint(entry, "buffer_frames"))
    plan.reported_buffer_frames = static_cast<uint32_t>(std::min<uint64_t>(*frames, UINT32_MAX));
  return plan;
}

// The root and every process below it in the desktop's process list.
std::set<uint32_t> process_tree(uint32_t root, const Json& processes) {
  std::set<uint32_t> tree{root};
  if (!processes.is_array()) return tree;
  for (bool grew = true; grew;) {
    grew = false;
    for (const Json& p : processes) {
      const auto pid = json_uint(p, "pid");
      const auto parent = json_uint(p, "parent");
      if (!pid || !parent || *pid == *parent || *pid > UINT32_MAX) continue;
      if (tree.count(static_cast<uint32_t>(*parent)) && tree.insert(static_cast<uint32_t>(*pid)).second) grew = true;
    }
  }
  return tree;
}

class SimStream final : public PacketCaptureStream {
 public:
  SimStream(Clock& clock, std::vector<Voice> voices, std::vector<Loss> losses, AudioStreamFormat format,
            uint64_t source_start, uint64_t opened_at, uint64_t start_delay,
            std::optional<uint32_t> reported_buffer_frames)
      : clock_(clock), voices_(std::move(voices)), losses_(std::move(losses)), format_(format), source_start_(source_start),
        opened_at_(opened_at),
        packet_frames_(std::max<uint32_t>(format.rate_hz / 100, 1)),
        buffer_frames_(std::max<uint32_t>(format.rate_hz / 5, packet_frames_)),
        reported_buffer_frames_(reported_buffer_frames.value_or(buffer_frames_)),
        next_frame_(frames_in_ticks(opened_at + start_delay - source_start, format.rate_hz)),
        data_(static_cast<size_t>(packet_frames_) * format.channels * 2) {}

  uint32_t buffer_frames() const override { return reported_buffer_frames_; }

  // Every kind is event driven here: the clock says when the next packet is due, so the reader
  // sleeps exactly until then instead of polling.
  void wait_for_data() override {
    const uint64_t due = source_start_ + ticks_in_frames(next_frame_ + packet_frames_, format_.rate_hz);
    const uint64_t now = now_ticks(clock_);
    if (due > now) sleep_ticks(clock_, std::min<uint64_t>(due - now, 50 * kTicksPerMs));
  }

  Result<uint32_t> next_packet_frames() override {
    if (stopped_) return endpoint_error("GetNextPacketSize", "AUDCLNT_E_NOT_STOPPED");
    const uint64_t now = now_ticks(clock_);
    for (const Loss& l : losses_) {
      const uint64_t at = source_start_ + l.at_ticks;
      if (opened_at_ < at && now >= at) {
        return endpoint_error("GetNextPacketSize", "AUDCLNT_E_DEVICE_INVALIDATED");
      }
    }
    const uint64_t available = frames_in_ticks(now - source_start_, format_.rate_hz);
    if (available < next_frame_ + packet_frames_) return 0U;
    // Like the endpoint buffer, keep at most 200 ms; older sound is gone.
    if (available - next_frame_ > buffer_frames_) next_frame_ = available - buffer_frames_;
    return packet_frames_;
  }

  Result<AudioPacket> read_packet() override {
    std::memset(data_.data(), 0, data_.size());
    AudioPacket p;
    p.frames = packet_frames_;
    p.qpc_100ns = source_start_ + ticks_in_frames(next_frame_, format_.rate_hz);
    p.silent = voices_.empty();
    p.data = data_.data();
    if (!p.silent) {
      uint8_t* out = data_.data();
      for (uint32_t f = 0; f < packet_frames_; ++f) {
        for (uint16_t c = 0; c < format_.channels; ++c) {
          double s = 0;
          for (const Voice& v : voices_) s += v.sample(next_frame_ + f, format_.rate_hz, c);
          const auto v16 = static_cast<int16_t>(std::clamp(std::lround(s), -32768L, 32767L));
          const auto u = static_cast<uint16_t>(v16);
          *out++ = static_cast<uint8_t>(u);
          *out++ = static_cast<uint8_t>(u >> 8);
        }
      }
    }
    held_ = packet_frames_;
    return p;
  }

  Status release_packet(uint32_t frames) override {
    if (frames != held_) return endpoint_error("ReleaseBuffer", "AUDCLNT_E_INVALID_SIZE");
    next_frame_ += frames;
    held_ = 0;
    return ok_status();
  }

  void stop() override { stopped_ = true; }

 private:
  Clock& clock_;
  std::vector<Voice> voices_;
  std::vector<Loss> losses_;
  AudioStreamFormat format_;
  uint64_t source_start_;
  uint64_t opened_at_;
  uint32_t packet_frames_;
  uint32_t buffer_frames_;
  uint32_t reported_buffer_frames_;
  uint64_t next_frame_;
  std::vector<uint8_t> data_;
  uint32_t held_ = 0;
  bool stopped_ = false;
};

class SimAudioEndpoints final : public AudioEndpoints {
 public:
  SimAudioEndpoints(std::chrono::milliseconds activation_limit, Clock& clock)
      : activation_limit_(activation_limit), clock_(clock) {}

  bool supports_process_loopback() const override { return true; }
  // No apartments here: the membership is only a scope.
  Result<std::unique_ptr<AudioThread>> enter_thread() override { return std::make_unique<AudioThread>(); }

  Result<std::unique_ptr<AudioCaptureStream>> open(AudioSourceKind kind, uint32_t pid,
                                                   AudioStreamFormat format) override {
    if (format.rate_hz == 0 || format.channels == 0) {
      return endpoint_error("IAudioClient::Initialize", "E_INVALIDARG", 0x80070057);
    }
    auto section = sim::read_section("audio_sources");
    if (!section.ok()) return std::move(section).error().context("IMMDeviceEnumerator: desktop ilegível");
    const Json sources = section->is_object() ? *section : Json::object();
    const Json processes = sources.contains("processes") && sources["processes"].is_object()
                               ? sources["processes"]
                               : Json::object();

    std::string key;
    Json entry;
    std::vector<Json> sounding;  // entries whose sound this source carries
    switch (kind) {
      case AudioSourceKind::kMicrophone:
        key = "mic";
        entry = sources.value("mic", Json());
        if (entry.is_null()) {
          return endpoint_error("GetDefaultAudioEndpoint", "elemento não encontrado", 0x80070490);
        }
        sounding.push_back(entry);
        break;
      case AudioSourceKind::kSystemLoopback:
        // Render loopback hears every process plus whatever the entry itself plays.
        key = "system";
        entry = sources.value("system", Json());
        sounding.push_back(entry);
        for (const auto& [name, proc] : processes.items()) sounding.push_back(proc);
        break;
      case AudioSourceKind::kProcessTree: {
        key = fmt::format("process:{}", pid);
        entry = processes.value(std::to_string(pid), Json());
        auto table = sim::read_section("processes");
        for (uint32_t member : process_tree(pid, table.ok() ? *table : Json())) {
          sounding.push_back(processes.value(std::to_string(member), Json()));
        }
        break;
      }
    }

    LUMO_TRY(SourcePlan plan, read_plan(entry, key));
    const auto [source_start, attempt] = note_attempt(key);

    if (kind == AudioSourceKind::kProcessTree) {
      const auto wait = std::chrono::milliseconds(plan.activation_ms);
      if (wait >= activation_limit_) {
        clock_.sleep_for(activation_limit_);
        return Error(std::string(kProcessLoopbackTimeoutText));
      }
      clock_.sleep_for(wait);
    }
    if (plan.refuse < 0 || static_cast<int64_t>(attempt) <= plan.refuse) {
      return endpoint_error("IAudioClient::Initialize", "AUDCLNT_E_DEVICE_IN_USE");
    }
    const uint64_t opened_at = now_ticks(clock_);
    for (const Loss& l : plan.losses) {
      if (opened_at >= source_start + l.at_ticks && opened_at < source_start + l.end_ticks) {
        return endpoint_error("IMMDevice::Activate", "AUDCLNT_E_DEVICE_INVALIDATED");
      }
    }

    std::vector<Voice> voices;
    for (const Json& e : sounding) {
      LUMO_TRY(SourcePlan p, read_plan(e, key));
      for (Voice& v : p.voices) voices.push_back(std::move(v));
    }
    return std::unique_ptr<AudioCaptureStream>(new SimStream(clock_, std::move(voices), plan.losses, format, source_start,
                                                             opened_at, plan.start_delay_ticks,
                                                             plan.reported_buffer_frames));
  }

 private:
  // The source's clock starts at its first opening attempt in this process; returns that
  // instant and the number of this attempt (from 1).
  std::pair<uint64_t, uint64_t> note_attempt(const std::string& key) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = sources_.try_emplace(key, SourceState{now_ticks(clock_), 0});
    return {it->second.start, ++it->second.attempts};
  }

  struct SourceState {
    uint64_t start;
    uint64_t attempts;
  };
  std::chrono::milliseconds activation_limit_;
  Clock& clock_;
  std::mutex mu_;
  std::map<std::string, SourceState> sources_;
};

}  // namespace


namespace sim {
std::unique_ptr<AudioEndpoints> make_sim_audio_endpoints(std::chrono::milliseconds activation_limit, Clock& clock) {
  return std::make_unique<SimAudioEndpoints>(activation_limit, clock);
}
}  // namespace sim

}  // namespace lumo::platform
