#include "session/session_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/text.h"
#include "core/version.h"
#include "detect/app_rules.h"
#include "spool/agent_state.h"

namespace lumo {

std::string local_date_time_text(const platform::LocalTime& t) {
  return fmt::format("{:02}/{:02}/{} {:02}:{:02}", t.day, t.month, t.year, t.hour, t.minute);
}

Json track_descriptor(const std::string& name, bool wav) {
  Json d = Json::object();
  d["channels"] = 1;
  d["codec"] = wav ? "wav" : "opus";
  d["name"] = name;
  d["sample_rate"] = 16000;
  return d;
}

std::string meeting_title(const std::optional<std::string>& window_title, const platform::LocalTime& local_now) {
  if (window_title) return *window_title;
  return "Gravação " + local_date_time_text(local_now);
}

static Json optional_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(); }

Json build_create_body(const CreateBodyInput& in) {
  Json b = Json::object();
  b["app"] = optional_text(in.app);
  b["client_meeting_id"] = in.client_meeting_id;
  b["platform"] = optional_text(in.platform);
  b["source"] = "desktop";
  b["started_at"] = in.started_at;
  b["title"] = meeting_title(in.window_title, in.local_now);
  Json tracks = Json::array();
  tracks.push_back(track_descriptor(std::string(kSystemTrack), in.wav));
  if (in.with_mic) tracks.push_back(track_descriptor(std::string(kMicTrack), in.wav));
  b["tracks"] = std::move(tracks);
  b["window_title"] = optional_text(in.window_title);
  return b;
}

Json build_initial_record(const std::string& base_url, const Json& create_body,
                          const std::optional<std::string>& meeting_id, const std::optional<std::string>& url,
                          bool wav) {
  Json r = Json::object();
  r["base_url"] = base_url;
  r["chunks"] = Json{{"mic", 0}, {"system", 0}};
  r["client_meeting_id"] = create_body.value("client_meeting_id", std::string());
  r["codec"] = wav ? "wav" : "opus";
  r["create"] = create_body;
  r["duration_ms"] = nullptr;
  r["ended_at"] = nullptr;
  r["frames"] = 0;
  r["meeting_id"] = optional_text(meeting_id);
  r["meta"] = nullptr;
  r["started_at"] = create_body.value("started_at", std::string());
  r["url"] = optional_text(url);
  return r;
}

Json build_track_entry(const std::string& name, bool has_local_file, uint16_t channels, const CaptureSummary& summary,
                       uint32_t rate_hz) {
  Json t = Json::object();
  t["channels"] = channels;
  t["chunks"] = summary.chunks;
  t["file"] = has_local_file ? Json(name + ".wav") : Json();
  t["first_packet_ms"] = summary.first_packet_ms ? Json(*summary.first_packet_ms) : Json();
  t["frames"] = summary.frames;
  t["name"] = name;
  t["packets"] = summary.packets;
  t["padded_ms"] = summary.padded_ms;
  t["seconds"] = rate_hz == 0 ? 0.0 : static_cast<double>(summary.frames) / static_cast<double>(rate_hz);
  return t;
}

Json build_upload_object(bool wav) {
  Json u = Json::object();
  u["channels"] = 1;
  u["chunk_seconds"] = 30;
  u["codec"] = wav ? "wav" : "opus";
  u["sample_rate"] = 16000;
  return u;
}

Json build_session_description(const SessionDescriptionInput& in) {
  Json d = Json::object();
  d["clock"] = "QPC, t0 comum às trilhas";
  d["errors"] = Json::array();
  for (const auto& e : in.errors) d["errors"].push_back(e);
  d["format"] = "pcm_s16le";
  d["frames"] = in.frames ? *in.frames : Json();
  d["meeting"] = in.meeting ? *in.meeting : Json();
  d["sample_rate"] = in.rate_hz;
  d["source"] = in.source;
  d["started_unix"] = in.started_unix;
  d["tool"] = fmt::format("lumo-cap {}", kVersion);
  d["tracks"] = Json::array();
  for (const auto& t : in.tracks) d["tracks"].push_back(t);
  d["upload"] = in.has_meeting_folder ? build_upload_object(in.wav) : Json();
  return d;
}

Json build_frames_summary(const FramesTotals& totals) {
  Json f = Json::object();
  f["arrived"] = totals.arrived;
  f["fps"] = totals.fps;
  f["saved"] = totals.saved;
  f["windows"] = Json::array();
  for (const auto& w : totals.windows) f["windows"].push_back(w);
  return f;
}

uint64_t saved_frames(const Json& frames) { return json_uint(frames, "saved").value_or(0); }

Json recording_state(const MeetingDetection& d, uint64_t since_unix) {
  return recording_state(app_key(d.app), d.platform ? std::optional<std::string>(platform_key(*d.platform)) : std::nullopt,
                         d.title, since_unix);
}

std::string meter_text(uint32_t peak) {
  const double level = 20.0 * std::log10(static_cast<double>(std::max<uint32_t>(peak, 1)) / 32767.0);
  if (level < -70.0) return "  silêncio      ";
  const double bars_f = std::clamp((level + 60.0) / 6.0, 0.0, 10.0);
  const int bars = static_cast<int>(bars_f);
  std::string bar_text;
  for (int i = 0; i < bars; ++i) bar_text += "█";
  bar_text.append(static_cast<size_t>(10 - bars), ' ');
  // nearbyint rounds ties to even and keeps the sign of a small negative level ("-0").
  return fmt::format("{:>4.0f} dB {}", std::nearbyint(level), bar_text);
}

std::string status_line(uint64_t elapsed_s, uint32_t system_peak, std::optional<uint32_t> mic_peak,
                        const std::optional<QueueView>& queue) {
  std::string line = fmt::format("\r{:>5}s  reunião {}  |  microfone {}", elapsed_s, meter_text(system_peak),
                                 mic_peak ? meter_text(*mic_peak) : std::string("—"));
  if (queue) {
    line += fmt::format("  |  fila: {} blocos  |  enviado: {}{}", queue->pending, size_text(queue->bytes_sent),
                        queue->offline ? "  (sem conexão)" : "");
  }
  return line;
}

namespace {

// Terminal columns of UTF-8 text: one per character (every character the line uses is one
// column wide); the carriage return takes none.
size_t columns_of(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80 && c != '\r') ++n;
  }
  return n;
}

// `text` cut after `columns` columns, never inside a character.
std::string cut_to_columns(std::string_view text, size_t columns) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80 || c == '\r') continue;
    if (n == columns) return std::string(text.substr(0, i));
    ++n;
  }
  return std::string(text);
}

std::string clock_text(uint64_t elapsed_s) {
  if (elapsed_s >= 3600) {
    return fmt::format("{}:{:02}:{:02}", elapsed_s / 3600, elapsed_s / 60 % 60, elapsed_s % 60);
  }
  return fmt::format("{:>2}:{:02}", elapsed_s / 60, elapsed_s % 60);
}

// "-23 dB", or "silêncio" below -70 dB.
std::string level_text(uint32_t peak) {
  const std::string meter = meter_text(peak);
  const auto db = meter.find(" dB");
  if (db == std::string::npos) return "silêncio";
  const auto start = meter.find_first_not_of(' ');
  return meter.substr(start, db + 3 - start);
}

std::string queue_text(const QueueView& q) {
  return fmt::format("  |  fila: {}  |  {}{}", q.pending, size_text(q.bytes_sent), q.offline ? "  (sem conexão)" : "");
}

}  // namespace

std::string status_line_for_width(uint64_t elapsed_s, uint32_t system_peak, std::optional<uint32_t> mic_peak,
                                  const std::optional<QueueView>& queue, size_t columns) {
  constexpr std::string_view kTail = "   ";
  // The last column stays free: some terminals wrap as soon as it is written.
  const size_t room = columns > kTail.size() + 1 ? columns - kTail.size() - 1 : 0;
  std::string line = status_line(elapsed_s, system_peak, mic_peak, queue);
  if (columns_of(line) > room) {
    line = fmt::format("\r{}  reunião {}  |  microfone {}", clock_text(elapsed_s), meter_text(system_peak),
                       mic_peak ? meter_text(*mic_peak) : std::string("—"));
    if (queue) line += queue_text(*queue);
  }
  if (columns_of(line) > room) {
    line = fmt::format("\r{}  reunião {}  |  mic {}", clock_text(elapsed_s), level_text(system_peak),
                       mic_peak ? level_text(*mic_peak) : std::string("—"));
    if (queue) line += queue_text(*queue);
  }
  if (columns_of(line) > room) line = cut_to_columns(line, room);
  return line + std::string(kTail);
}

}  // namespace lumo
