#include "queue/uploader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/content_types.h"
#include "core/file_io.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/file_kind.h"
#include "spool/crash_point.h"
#include "spool/layout.h"
#include "spool/pending.h"
#include "spool/settle.h"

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

// Loops over what the service sends back check should_stop every this many elements.
constexpr size_t kStopCheckEvery = 1024;

class Uploader {
 public:
  Uploader(ApiClient& client, MeetingFile& meeting, UploadStats& stats, const std::function<bool()>& should_stop,
           const UploadServices& env)
      : client_(client), meeting_(meeting), stats_(stats), should_stop_(should_stop), env_(env),
        lock_(env.folder_lock) {}

  UploadOutcome run() {
    if (!env_.caller_locked_folder) {
      if (auto stopped = take_lock()) return *stopped;
    }
    for (;;) {
      if (should_stop_()) return UploadOutcome::interrupted();
      if (auto done = pass()) return *done;
    }
  }

 private:
  // Waits while another process uploads this folder. A lock file that cannot be opened at all
  // leaves the folder unlocked: nothing else could lock it either.
  std::optional<UploadOutcome> take_lock() {
    bool told = false;
    for (;;) {
      auto attempt = platform::FileLock::try_lock(spool::upload_lock_path(meeting_.folder()));
      if (!attempt) return std::nullopt;
      if (attempt->first == platform::FileLock::Attempt::kLocked) {
        own_lock_ = std::move(attempt->second);
        lock_ = own_lock_.get();
        return std::nullopt;
      }
      if (!told) {
        env_.console.err(fmt::format("\n{}: outro processo está enviando esta reunião; aguardando\n",
                                     path_utf8(meeting_.folder())));
        told = true;
      }
      if (!wait(1000ms)) return UploadOutcome::interrupted();
    }
  }

  // One pass of the loop; a value ends the run. The folder is listed once per round and the
  // round is worked through in order; a new listing picks up files that appeared meanwhile.
  std::optional<UploadOutcome> pass() {
    const Json id = meeting_.get("meeting_id");
    if (!id.is_string() || id.get<std::string>().empty()) return create();
    const std::string meeting_id = id.get<std::string>();

    if (next_ >= round_.size()) {
      std::vector<fs::path> skipped;
      round_ = list_pending(meeting_.folder(), &skipped);
      warn_skipped(skipped);
      // Files this run already settled but could not move out of the way are not sent again.
      std::erase_if(round_, [&](const PendingItem& i) { return settled_.contains(i.data_path); });
      next_ = 0;
    }
    if (next_ < round_.size()) return upload(meeting_id, PendingItem(round_[next_]));
    if (meeting_.get("ended_at").is_null()) {
      if (!wait(1000ms)) return UploadOutcome::interrupted();
      return std::nullopt;
    }
    return finish(meeting_id);
  }

  // The next pass lists the folder again.
  void new_round() { next_ = round_.size(); }

  std::optional<UploadOutcome> create() {
    Json body = meeting_.get("create");
    // The service recognises a repeated create (a crash before the id was saved, a request
    // re-sent on a broken connection) by this id, so it goes out even in older records.
    if (body.is_object() && !body.contains("client_meeting_id")) {
      const Json client_id = meeting_.get("client_meeting_id");
      if (client_id.is_string()) body["client_meeting_id"] = client_id;
    }
    const ApiResult r = client_.post_json("/api/meetings", body);
    crash_point();
    switch (r.kind) {
      case ApiResult::Kind::kOk: {
        succeeded();
        const Json id = r.body.is_object() && r.body.contains("meeting_id") ? r.body["meeting_id"] : Json(nullptr);
        // An empty id would make every later path malformed, so it counts as missing.
        if (!id.is_string() || id.get<std::string>().empty()) return UploadOutcome::failed("resposta sem meeting_id");
        const Json url = r.body.contains("url") ? r.body["url"] : Json(nullptr);
        const Status saved = meeting_.try_change([&](Json& rec) {
          rec["meeting_id"] = id;
          rec["url"] = url;
        });
        // Blocks sent under an id that only this process knows would end up in a meeting that
        // nobody finishes; the files wait in the queue until the record can be written.
        if (!saved)
          return UploadOutcome::failed(
              fmt::format("não consegui gravar o id da reunião em meeting.json ({:#}); envio adiado", saved.error()));
        return std::nullopt;
      }
      case ApiResult::Kind::kUnauthorized:
        return token_rejected();
      case ApiResult::Kind::kTransient:
        return transient(r);
      case ApiResult::Kind::kRejected:
        return UploadOutcome::failed(fmt::format("criar reunião: HTTP {}: {}", r.status, r.message));
    }
    return UploadOutcome::failed("resultado desconhecido");
  }

  std::optional<UploadOutcome> upload(const std::string& meeting_id, const PendingItem& item) {
    Json side = nullptr;
    // A side file is read only when it is a plain file; a link may point anywhere.
    if (platform::file_kind_no_follow(item.side_path()) == platform::FileKind::kRegular) {
      if (auto text = read_whole_file(item.side_path())) {
        if (auto parsed = json_parse(*text)) side = std::move(*parsed);
      }
    }
    // Its texts become header values; one with a control byte makes the side file damaged.
    if (auto ct = json_string(side, "content_type"); ct && has_control_byte(*ct)) side = nullptr;
    auto body = read_whole_file(item.data_path);
    if (!body) {
      new_round();
      return retry_wait(fmt::format("ler {}: {}", path_utf8(item.data_path), body.error().message()));
    }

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
        content_type = spool::content_type_for_extension(item.data_path.extension());
      HeaderList headers{{"X-Lumo-Start-Ms", number_header("start_ms")},
                         {"X-Lumo-Duration-Ms", number_header("duration_ms")}};
      if (auto ratio = json_number(side, "speech_ratio"))
        headers.emplace_back("X-Lumo-Speech-Ratio", header_number_text(*ratio));
      r = client_.put_bytes(fmt::format("{}/chunks/{}/{}", meeting_api_path(meeting_id), item.track, item.number),
                            content_type, headers, *body);
    }
    crash_point();

    switch (r.kind) {
      case ApiResult::Kind::kOk:
        succeeded();
        stats_.bytes_sent.fetch_add(body->size());
        stats_.files_sent.fetch_add(1);
        accepted(item);
        ++next_;
        return std::nullopt;
      case ApiResult::Kind::kUnauthorized:
        return token_rejected();
      case ApiResult::Kind::kTransient:
        new_round();
        return transient(r);
      case ApiResult::Kind::kRejected: {
        env_.console.err(
            fmt::format("\nenvio recusado ({}): HTTP {}: {}\n", path_utf8(item.data_path), r.status, r.message));
        if (spool::refuse_entry(item) == spool::Settled::kStuck) settled_.insert(item.data_path);
        ++next_;
        return std::nullopt;
      }
    }
    return UploadOutcome::failed("resultado desconhecido");
  }

  // What becomes of an accepted entry is the queue's own business (spool/settle.h).
  void accepted(const PendingItem& item) {
    std::vector<fs::path> skipped;
    if (spool::accept_entry(meeting_.folder(), item, skipped) == spool::Settled::kStuck)
      settled_.insert(item.data_path);
    // Never moved through a link to somewhere outside the meeting folder.
    warn_skipped(skipped);
  }

  std::optional<UploadOutcome> finish(const std::string& meeting_id) {
    const Json record = meeting_.snapshot();
    Json body = Json::object();
    for (const char* key : {"chunks", "duration_ms", "ended_at", "frames", "meta"})
      body[key] = record.contains(key) ? record[key] : Json(nullptr);
    const ApiResult r = client_.post_json(meeting_api_path(meeting_id) + "/finish", body);
    crash_point();
    switch (r.kind) {
      case ApiResult::Kind::kOk:
        succeeded();
        return resend_check(r.body);
      case ApiResult::Kind::kUnauthorized:
        return token_rejected();
      case ApiResult::Kind::kTransient:
        return transient(r);
      case ApiResult::Kind::kRejected:
        return UploadOutcome::failed(fmt::format("finish: HTTP {}: {}", r.status, r.message));
    }
    return UploadOutcome::failed("resultado desconhecido");
  }

  // Linear in the size of the answer and of enviados: numbers are de-duplicated through a
  // set, enviados/<track> is listed once, and should_stop is checked as the loops go.
  std::optional<UploadOutcome> resend_check(const Json& answer) {
    size_t requeued = 0;
    std::vector<std::string> lost;
    const Json* missing = answer.is_object() && answer.contains("missing") ? &answer["missing"] : nullptr;
    for (const char* track : {"system", "mic"}) {
      if (!missing || !missing->is_object() || !missing->contains(track) || !(*missing)[track].is_array()) continue;
      std::vector<uint64_t> numbers;
      std::unordered_set<uint64_t> seen;
      size_t visited = 0;
      for (const Json& n : (*missing)[track]) {
        if (++visited % kStopCheckEvery == 0 && should_stop_()) return UploadOutcome::interrupted();
        if (!n.is_number_integer() || (!n.is_number_unsigned() && n.get<int64_t>() < 0)) continue;
        const auto value = n.get<uint64_t>();
        // A number named twice is one block; looking for it again would call it lost.
        if (seen.insert(value).second) numbers.push_back(value);
      }
      if (numbers.empty()) continue;
      std::unordered_map<uint64_t, fs::path> sent;
      if (!spool::sent_blocks(meeting_.folder(), track, sent, should_stop_, kStopCheckEvery))
        return UploadOutcome::interrupted();
      const bool track_folder_ok =
          platform::file_kind_no_follow(spool::track_folder(meeting_.folder(), track)) == platform::FileKind::kDirectory;
      visited = 0;
      for (const uint64_t n : numbers) {
        if (++visited % kStopCheckEvery == 0 && should_stop_()) return UploadOutcome::interrupted();
        const auto found = sent.find(n);
        if (found == sent.end() || !track_folder_ok) {
          lost.push_back(fmt::format("{} {}", track, n));
          continue;
        }
        if (const auto back = spool::requeue_sent(meeting_.folder(), track, found->second)) {
          ++requeued;
          settled_.erase(*back);
        }
      }
    }
    if (!lost.empty())
      env_.console.err(fmt::format("\naviso: a nuvem não tem estes blocos e eles não existem mais aqui: {}\n",
                                   fmt::join(lost, ", ")));
    if (requeued > 0 && resend_rounds_ < 3) {
      env_.console.err(fmt::format("\na nuvem pediu {} bloco(s) de novo; reenviando\n", requeued));
      ++resend_rounds_;
      new_round();
      return std::nullopt;
    }
    remove_meeting_folder(meeting_.folder(), [this] {
      if (lock_) lock_->release();
    });
    const Json url = meeting_.get("url");
    return UploadOutcome::sent(url.is_string() ? std::optional<std::string>(url.get<std::string>()) : std::nullopt);
  }

  // Each path once per run: the folder is listed again on every pass.
  void warn_skipped(const std::vector<fs::path>& paths) {
    for (const fs::path& p : paths) {
      if (!warned_.insert(p).second) continue;
      env_.console.err(fmt::format("\naviso: {} não é um arquivo ou pasta comum (link?); ignorado\n",
                                   printable_text(path_utf8(p))));
    }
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

  std::optional<UploadOutcome> transient(const ApiResult& r) {
    if (env_.stop_when_unreachable &&
        (r.cause == ApiResult::Cause::kNoHttpLibrary || r.cause == ApiResult::Cause::kCannotConnect)) {
      stats_.offline.store(true);
      return UploadOutcome::unreachable(r.cause, r.message);
    }
    return retry_wait(r.message);
  }

  std::optional<UploadOutcome> retry_wait(const std::string& message) {
    stats_.offline.store(true);
    if (last_message_ != message) {
      env_.console.err(fmt::format("\nenvio: {}; nova tentativa em {} s\n", message, delay_s_));
      last_message_ = message;
    }
    stats_.retry_at_ticks.store(env_.clock.ticks_100ns() + int64_t{delay_s_} * 10'000'000);
    const bool waited = wait(std::chrono::seconds(delay_s_));
    stats_.retry_at_ticks.store(0);
    if (!waited) return UploadOutcome::interrupted();
    delay_s_ = std::min(2 * delay_s_, 60);
    return std::nullopt;
  }

  // Sleeps in 200 ms steps; false as soon as should_stop is true. The wake stop, when there is
  // one, ends a step at once, and should_stop then has its say.
  bool wait(std::chrono::milliseconds total) {
    constexpr auto kStep = 200ms;
    for (auto left = total; left > 0ms; left -= kStep) {
      if (should_stop_()) return false;
      const auto step = std::min(left, std::chrono::milliseconds(kStep));
      if (env_.wake != nullptr) {
        (void)env_.clock.sleep_for(step, *env_.wake);
      } else {
        env_.clock.sleep_for(step);
      }
    }
    return true;
  }

  ApiClient& client_;
  MeetingFile& meeting_;
  UploadStats& stats_;
  const std::function<bool()>& should_stop_;
  const UploadServices& env_;
  platform::FileLock* lock_;
  std::unique_ptr<platform::FileLock> own_lock_;
  int delay_s_ = 1;
  std::optional<std::string> last_message_;
  int resend_rounds_ = 0;
  std::set<fs::path> settled_;
  std::vector<PendingItem> round_;
  size_t next_ = 0;
  std::set<fs::path> warned_;
};

}  // namespace

UploadOutcome upload_meeting(ApiClient& client, MeetingFile& meeting, UploadStats& stats,
                             const std::function<bool()>& should_stop, const UploadServices& env) {
  return Uploader(client, meeting, stats, should_stop, env).run();
}

void report_outcome(const UploadOutcome& outcome, const fs::path& folder, Console& console) {
  switch (outcome.kind) {
    case UploadOutcome::Kind::kSent:
      if (outcome.url)
        console.out(fmt::format("reunião enviada: {}\n", printable_text(*outcome.url)));
      else
        console.out("reunião enviada\n");
      return;
    case UploadOutcome::Kind::kTokenRejected:
      console.err("o servidor recusou o token deste dispositivo (401): rode lumo-cap login e depois lumo-cap flush\n");
      return;
    case UploadOutcome::Kind::kInterrupted:
      console.err(fmt::format("envio interrompido: {} arquivo(s) na fila em {}; rode lumo-cap flush quando houver rede\n",
                              count_pending(folder), path_utf8(folder)));
      return;
    case UploadOutcome::Kind::kFailed:
      console.err(fmt::format("envio falhou: {} (fila mantida em {})\n", outcome.message, path_utf8(folder)));
      return;
    case UploadOutcome::Kind::kUnreachable:
      console.err(fmt::format("envio não começou: {} (fila mantida em {})\n", outcome.message, path_utf8(folder)));
      return;
  }
}

}  // namespace lumo
