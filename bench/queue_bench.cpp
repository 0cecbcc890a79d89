// Listing what waits for upload runs on every pass of the uploader and every status line,
// so it must stay fast on a long meeting's folder (target: 10,000 entries under 20 ms).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "queue/pending.h"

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

}  // namespace
