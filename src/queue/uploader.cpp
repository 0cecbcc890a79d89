#include "queue/uploader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <vector>

#include "core/content_types.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "queue/pending.h"

namespace lumo {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string encode_path_segment(std::string_view segment) {
  const bool dots_only = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || (c == '.' && !dots_only);
    if (unreserved)
      out += ch;
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string meeting_api_path(std::string_view meeting_id) {
  return "/api/meetings/" + encode_path_segment(meeting_id);
}

std::string header_number_text(double value) {
  char buffer[400];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (r.ec != std::errc()) return fmt::format("{}", value);
  return std::string(buffer, r.ptr);
}

namespace {

enum class Step { Next, Stop };

class Uploader {
 public:
  Uploader(ApiClient& client, MeetingFile& meeting, UploadStats& stats, const std::function<bool()>& should_stop,
           const UploadEnv& env)
      : client_(client), meeting_(meeting), stats_(stats), should_stop_(should_stop), env_(env) {}

  UploadOutcome run() {
    for (;;) {
      if (should_stop_()) return UploadOutcome::interrupted();
      if (auto done = pass()) return *done;
    }
  }

 private:
  // One pass of the loop; a value ends the run.
  std::optional<UploadOutcome> pass() {
    const Json id = meeting_.get("meeting_id");
    if (!id.is_string() || id.get<std::string>().empty()) return create();
    const std::string meeting_id = id.get<std::string>();

    std::vector<PendingItem> items = list_pending(meeting_.folder());
    // Files this run already settled but could not move out of the way are not sent again.
    std::erase_if(items, [&](const PendingItem& i) { return settled_.contains(i.data_path); });
    if (!items.empty()) return upload(meeting_id, items.front());
    if (meeting_.get("ended_at").is_null()) {
      if (!wait(1000ms)) return UploadOutcome::interrupted();
      return std::nullopt;
    }
    return finish(meeting_id);
  }

  std::optional<UploadOutcome> create() {
    const ApiResult r = client_.post_json("/api/meetings", meeting_.get("create"));
    switch (r.kind) {
      case ApiResult::Kind::Ok: {
        succeeded();
        const Json id = r.body.is_object() && r.body.contains("meeting_id") ? r.body["meeting_id"] : Json(nullptr);
        // An empty id would make every later path malformed, so it counts as missing.
        if (!id.is_string() || id.get<std::string>().empty()) return UploadOutcome::failed("resposta sem meeting_id");
        const Json url = r.body.contains("url") ? r.body["url"] : Json(nullptr);
        meeting_.change([&](Json& rec) {
          rec["meeting_id"] = id;
          rec["url"] = url;
        });
        return std::nullopt;
      }
      case ApiResult::Kind::Unauthorized:
        return token_rejected();
      case ApiResult::Kind::Transient:
        return retry_wait(r.message);
      case ApiResult::Kind::Rejected:
        return UploadOutcome::failed(fmt::format("criar reunião: HTTP {}: {}", r.status, r.message));
    }
    return UploadOutcome::failed("resultado desconhecido");
  }

  std::optional<UploadOutcome> upload(const std::string& meeting_id, const PendingItem& item) {
    Json side = nullptr;
    if (auto text = read_whole_file(item.side_path())) {
      if (auto parsed = json_parse(*text)) side = std::move(*parsed);
    }
    auto body = read_whole_file(item.data_path);
    if (!body) return retry_wait(fmt::format("ler {}: {}", path_utf8(item.data_path), body.error().message()));

    const auto number_header = [&](const char* key) {
      const auto v = json_number(side, key);
      return v ? header_number_text(*v) : std::string();
    };
    ApiResult r;
    if (item.is_frame()) {
      const HeaderList headers{{"X-Lumo-Width", number_header("w")},
                               {"X-Lumo-Height", number_header("h")},
                               {"X-Lumo-Changed", number_header("changed")}};
      r = client_.put_bytes(fmt::format("{}/frames/{}", meeting_api_path(meeting_id), item.number), std::string(kJpegContentType),
                            headers, *body);
    } else {
      std::string content_type;
      if (auto ct = json_string(side, "content_type"))
        content_type = *ct;
      else
        content_type = item.data_path.extension() == ".wav" ? kWavContentType : kOggOpusContentType;
      HeaderList headers{{"X-Lumo-Start-Ms", number_header("start_ms")},
                         {"X-Lumo-Duration-Ms", number_header("duration_ms")}};
      if (auto ratio = json_number(side, "speech_ratio"))
        headers.emplace_back("X-Lumo-Speech-Ratio", header_number_text(*ratio));
      r = client_.put_bytes(fmt::format("{}/chunks/{}/{}", meeting_api_path(meeting_id), item.track, item.number),
                            content_type, headers, *body);
    }

    switch (r.kind) {
      case ApiResult::Kind::Ok:
        succeeded();
        stats_.bytes_sent.fetch_add(body->size());
        accepted(item);
        return std::nullopt;
      case ApiResult::Kind::Unauthorized:
        return token_rejected();
      case ApiResult::Kind::Transient:
        return retry_wait(r.message);
      case ApiResult::Kind::Rejected: {
        env_.console.err(
            fmt::format("\nenvio recusado ({}): HTTP {}: {}\n", path_utf8(item.data_path), r.status, r.message));
        fs::path refused = item.data_path;
        refused.replace_extension(".recusado");
        std::error_code ec;
        fs::rename(item.data_path, refused, ec);
        if (ec) settled_.insert(item.data_path);
        return std::nullopt;
      }
    }
    return UploadOutcome::failed("resultado desconhecido");
  }

  // An accepted frame is deleted; an accepted block moves to enviados/<track> in case the
  // service asks for it again.
  void accepted(const PendingItem& item) {
    std::error_code ec;
    if (item.is_frame()) {
      fs::remove(item.side_path(), ec);
      if (!fs::remove(item.data_path, ec) || ec) settled_.insert(item.data_path);
      return;
    }
    const fs::path sent_dir = meeting_.folder() / kSentFolderName / item.track;
    fs::create_directories(sent_dir, ec);
    fs::rename(item.side_path(), sent_dir / item.side_path().filename(), ec);
    fs::rename(item.data_path, sent_dir / item.data_path.filename(), ec);
    if (!ec) return;
    ec.clear();
    if (!fs::remove(item.data_path, ec) || ec) settled_.insert(item.data_path);
  }

  std::optional<UploadOutcome> finish(const std::string& meeting_id) {
    const Json record = meeting_.snapshot();
    Json body = Json::object();
    for (const char* key : {"chunks", "duration_ms", "ended_at", "frames", "meta"})
      body[key] = record.contains(key) ? record[key] : Json(nullptr);
    const ApiResult r = client_.post_json(meeting_api_path(meeting_id) + "/finish", body);
    switch (r.kind) {
      case ApiResult::Kind::Ok:
        succeeded();
        return resend_check(r.body);
      case ApiResult::Kind::Unauthorized:
        return token_rejected();
      case ApiResult::Kind::Transient:
        return retry_wait(r.message);
      case ApiResult::Kind::Rejected:
        return UploadOutcome::failed(fmt::format("finish: HTTP {}: {}", r.status, r.message));
    }
    return UploadOutcome::failed("resultado desconhecido");
  }

  std::optional<UploadOutcome> resend_check(const Json& answer) {
    size_t requeued = 0;
    std::vector<std::string> lost;
    const Json* missing = answer.is_object() && answer.contains("missing") ? &answer["missing"] : nullptr;
    for (const char* track : {"system", "mic"}) {
      if (!missing || !missing->is_object() || !missing->contains(track) || !(*missing)[track].is_array()) continue;
      std::vector<uint64_t> numbers;
      for (const Json& n : (*missing)[track]) {
        if (!n.is_number_integer() || (!n.is_number_unsigned() && n.get<int64_t>() < 0)) continue;
        const auto value = n.get<uint64_t>();
        // A number named twice is one block; looking for it again would call it lost.
        if (std::find(numbers.begin(), numbers.end(), value) == numbers.end()) numbers.push_back(value);
      }
      for (const uint64_t n : numbers) {
        const auto found = find_sent(track, n);
        if (!found) {
          lost.push_back(fmt::format("{} {}", track, n));
          continue;
        }
        const fs::path track_dir = meeting_.folder() / track;
        fs::path side = *found;
        side.replace_extension(".json");
        std::error_code ec;
        fs::rename(side, track_dir / side.filename(), ec);
        ec.clear();
        const fs::path back = track_dir / found->filename();
        fs::rename(*found, back, ec);
        if (!ec) {
          ++requeued;
          settled_.erase(back);
        }
      }
    }
    if (!lost.empty())
      env_.console.err(fmt::format("\naviso: a nuvem não tem estes blocos e eles não existem mais aqui: {}\n",
                                   fmt::join(lost, ", ")));
    if (requeued > 0 && resend_rounds_ < 3) {
      env_.console.err(fmt::format("\na nuvem pediu {} bloco(s) de novo; reenviando\n", requeued));
      ++resend_rounds_;
      return std::nullopt;
    }
    std::error_code ec;
    fs::remove_all(meeting_.folder(), ec);
    const Json url = meeting_.get("url");
    return UploadOutcome::sent(url.is_string() ? std::optional<std::string>(url.get<std::string>()) : std::nullopt);
  }

  std::optional<fs::path> find_sent(const char* track, uint64_t n) const {
    std::error_code ec;
    fs::directory_iterator it(meeting_.folder() / kSentFolderName / track, ec);
    if (ec) return std::nullopt;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::nullopt;
      const fs::path& p = it->path();
      if (p.extension() == ".json") continue;
      if (parse_file_number(path_utf8(p.stem())) == n) return p;
    }
    return std::nullopt;
  }

  void succeeded() {
    stats_.offline.store(false);
    stats_.requests_ok.fetch_add(1);
    delay_s_ = 1;
    last_message_.reset();
  }

  UploadOutcome token_rejected() {
    stats_.token_rejected.store(true);
    if (env_.delete_config) env_.delete_config();
    return UploadOutcome::token_rejected();
  }

  std::optional<UploadOutcome> retry_wait(const std::string& message) {
    stats_.offline.store(true);
    if (last_message_ != message) {
      env_.console.err(fmt::format("\nenvio: {}; nova tentativa em {} s\n", message, delay_s_));
      last_message_ = message;
    }
    if (!wait(std::chrono::seconds(delay_s_))) return UploadOutcome::interrupted();
    delay_s_ = std::min(2 * delay_s_, 60);
    return std::nullopt;
  }

  // Sleeps in 200 ms steps; false as soon as should_stop is true.
  bool wait(std::chrono::milliseconds total) {
    constexpr auto kStep = 200ms;
    for (auto left = total; left > 0ms; left -= kStep) {
      if (should_stop_()) return false;
      env_.clock.sleep_for(std::min(left, std::chrono::milliseconds(kStep)));
    }
    return true;
  }

  ApiClient& client_;
  MeetingFile& meeting_;
  UploadStats& stats_;
  const std::function<bool()>& should_stop_;
  const UploadEnv& env_;
  int delay_s_ = 1;
  std::optional<std::string> last_message_;
  int resend_rounds_ = 0;
  std::set<fs::path> settled_;
};

}  // namespace

UploadOutcome upload_meeting(ApiClient& client, MeetingFile& meeting, UploadStats& stats,
                             const std::function<bool()>& should_stop, const UploadEnv& env) {
  return Uploader(client, meeting, stats, should_stop, env).run();
}

void report_outcome(const UploadOutcome& outcome, const fs::path& folder, const ConsoleOutput& console) {
  switch (outcome.kind) {
    case UploadOutcome::Kind::Sent:
      if (outcome.url)
        console.out(fmt::format("reunião enviada: {}\n", *outcome.url));
      else
        console.out("reunião enviada\n");
      return;
    case UploadOutcome::Kind::TokenRejected:
      console.err("o servidor recusou o token deste dispositivo (401): rode lumo-cap login e depois lumo-cap flush\n");
      return;
    case UploadOutcome::Kind::Interrupted:
      console.err(fmt::format("envio interrompido: {} arquivo(s) na fila em {}; rode lumo-cap flush quando houver rede\n",
                              count_pending(folder), path_utf8(folder)));
      return;
    case UploadOutcome::Kind::Failed:
      console.err(fmt::format("envio falhou: {} (fila mantida em {})\n", outcome.message, path_utf8(folder)));
      return;
  }
}

}  // namespace lumo
