// Listing what waits for upload runs on every round of the uploader and every status line,
// so it must stay fast on a long meeting's folder (target: 10,000 entries under 20 ms).
//
// flush must cost the same per item on a small and on a huge folder (16,000 frames within
// 1.5x of 1,000 frames, CPU time per frame), and a finish answer listing 1,000,000 missing
// blocks must be handled in under 1 s of CPU. The service is an in-process stand-in that
// accepts everything, so only the engine's own work is measured.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "api/api_client.h"
#include "cloud/curl_api_client.h"
#include "platform/clock.h"
#include "queue/flush.h"
#include "queue/uploader.h"
#include "spool/meeting_file.h"
#include "spool/pending.h"

namespace {

namespace fs = std::filesystem;

class QueueFolder {
 public:
  // `blocks` audio blocks per track (system and mic) and `frames` frames, each with its side
  // file: 4 * blocks + 2 * frames entries.
  QueueFolder(int blocks, int frames) {
    std::random_device rd;
    root_ = fs::temp_directory_path() / fmt::format("lumo-queue-bench-{}", rd());
    for (const char* track : {"system", "mic"}) {
      fs::create_directories(root_ / track);
      for (int n = 1; n <= blocks; ++n) {
        touch(root_ / track / fmt::format("{:06}.ogg", n));
        touch(root_ / track / fmt::format("{:06}.json", n));
      }
    }
    fs::create_directories(root_ / "frames");
    for (int i = 0; i < frames; ++i) {
      touch(root_ / "frames" / fmt::format("{:08}.jpg", i * 1700));
      touch(root_ / "frames" / fmt::format("{:08}.json", i * 1700));
    }
    fs::create_directories(root_ / "video");
  }
  ~QueueFolder() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& path() const { return root_; }

 private:
  static void touch(const fs::path& p) { std::ofstream(p) << "x"; }
  fs::path root_;
};

void BM_ListPending10000Entries(benchmark::State& state) {
  const QueueFolder folder(2000, 1000);  // 8,000 block entries + 2,000 frame entries
  size_t items = 0;
  for (auto _ : state) {
    auto list = lumo::list_pending(folder.path());
    items = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_ListPending10000Entries)->Unit(benchmark::kMillisecond);

void BM_ListPendingSmallFolder(benchmark::State& state) {
  const QueueFolder folder(4, 10);
  for (auto _ : state) benchmark::DoNotOptimize(lumo::list_pending(folder.path()));
}
BENCHMARK(BM_ListPendingSmallFolder)->Unit(benchmark::kMicrosecond);

// Accepts every request; the finish answers are scripted (the first may list missing blocks).
class AcceptingClient final : public lumo::ApiClient {
 public:
  explicit AcceptingClient(std::string first_finish = "{}") : first_finish_(std::move(first_finish)) {}
  const std::string& base_url() const override { return base_; }
  lumo::ApiResult get(const std::string&) override { return lumo::ApiResult::ok(200, lumo::Json::object()); }
  lumo::ApiResult post_json(const std::string& path, const lumo::Json&) override {
    if (path == "/api/meetings") return lumo::ApiResult::ok(200, lumo::Json{{"meeting_id", "m-1"}});
    if (finishes_++ == 0) return lumo::classify_response(200, first_finish_);
    return lumo::ApiResult::ok(200, lumo::Json::object());
  }
  lumo::ApiResult put_bytes(const std::string&, const std::string&, const lumo::HeaderList&,
                            const std::string&) override {
    return lumo::ApiResult::ok(200, lumo::Json::object());
  }

 private:
  std::string base_ = "http://127.0.0.1:1";
  std::string first_finish_;
  int finishes_ = 0;
};

lumo::Json ended_record() {
  return lumo::Json{{"chunks", {{"mic", 0}, {"system", 2}}}, {"client_meeting_id", "c-1"},
                    {"create", {{"client_meeting_id", "c-1"}}}, {"duration_ms", 60000},
                    {"ended_at", "2026-12-16T08:00:00.000Z"}, {"frames", 0}, {"meeting_id", "m-1"},
                    {"meta", nullptr}, {"url", nullptr}};
}

// Drops every text, so the measurement holds no terminal writes.
class QuietConsole final : public lumo::Console {
 protected:
  void write(lumo::ConsoleStream, std::string_view) override {}
};
QuietConsole kQuiet;

// One meeting with state.range(0) frames, each with its side file; CPU time per frame.
void BM_FlushFrames(benchmark::State& state) {
  const auto frames = static_cast<int>(state.range(0));
  std::random_device rd;
  const fs::path queue = fs::temp_directory_path() / fmt::format("lumo-flush-bench-{}", rd());
  for (auto _ : state) {
    state.PauseTiming();
    auto made = lumo::create_meeting_folder(queue, "m-1", ended_record(), kQuiet);
    if (!made) state.SkipWithError("cannot create the meeting folder");
    for (int i = 0; i < frames; ++i) {
      std::ofstream(queue / "m-1" / "frames" / fmt::format("{:08}.jpg", i * 10)) << "jpeg";
      std::ofstream(queue / "m-1" / "frames" / fmt::format("{:08}.json", i * 10)) << R"({"changed":0.5,"h":720,"w":1280})";
    }
    state.ResumeTiming();
    const lumo::FlushServices env{lumo::platform::real_clock(), [] { return true; }, kQuiet};
    const lumo::Status s = lumo::flush_queue(queue, [] { return std::make_shared<AcceptingClient>(); },
                                             [] { return false; }, env);
    if (!s || fs::exists(queue / "m-1")) state.SkipWithError("flush did not send the meeting");
  }
  state.SetItemsProcessed(state.iterations() * frames);
  std::error_code ec;
  fs::remove_all(queue, ec);
}
BENCHMARK(BM_FlushFrames)->Arg(1000)->Arg(16000)->Unit(benchmark::kMillisecond)->Iterations(2);

// A finish answer naming 1,000,000 blocks, two of which are still in enviados.
void BM_MissingListOfAMillionBlocks(benchmark::State& state) {
  std::string answer = R"({"missing":{"system":[)";
  for (int n = 1; n <= 1'000'000; ++n) answer += fmt::format("{}{}", n == 1 ? "" : ",", n);
  answer += "]}}";
  std::random_device rd;
  const fs::path queue = fs::temp_directory_path() / fmt::format("lumo-missing-bench-{}", rd());
  for (auto _ : state) {
    state.PauseTiming();
    auto made = lumo::create_meeting_folder(queue, "m-1", ended_record(), kQuiet);
    if (!made) state.SkipWithError("cannot create the meeting folder");
    for (int n = 1; n <= 2; ++n) {
      std::ofstream(queue / "m-1" / "system" / fmt::format("{:06}.ogg", n)) << "ogg";
      std::ofstream(queue / "m-1" / "system" / fmt::format("{:06}.json", n)) << R"({"start_ms":0})";
    }
    AcceptingClient client(answer);
    lumo::UploadStats stats;
    const lumo::UploadServices env{lumo::platform::real_clock(), [] { return true; }, kQuiet};
    const std::function<bool()> never = [] { return false; };
    state.ResumeTiming();
    const auto outcome = lumo::upload_meeting(client, **made, stats, never, env);
    if (outcome.kind != lumo::UploadOutcome::Kind::kSent) state.SkipWithError("the meeting was not sent");
  }
  std::error_code ec;
  fs::remove_all(queue, ec);
}
BENCHMARK(BM_MissingListOfAMillionBlocks)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
