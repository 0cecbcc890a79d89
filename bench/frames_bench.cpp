// Hot paths of the frame loop on a 1920 x 1080 frame: the thumbnail (anchored by a plain
// memcpy of the same 8 MB, the memory-bandwidth floor, in the same run), the JPEG of a saved
// frame (anchored by TurboJPEG's own tjbench on the same picture when it is installed), the
// selection step over a thumbnail and the video canvas.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frames/jpeg.h"
#include "frames/selection.h"
#include "frames/video_blocks.h"

namespace {

constexpr uint64_t kW = 1920, kH = 1080;

// A slide-like picture: a light background, coloured panels and rows of "text" noise.
const std::vector<uint8_t>& picture() {
  static const std::vector<uint8_t> px = [] {
    std::vector<uint8_t> p(kW * kH * 4);
    uint32_t seed = 12345;
    for (uint64_t y = 0; y < kH; ++y)
      for (uint64_t x = 0; x < kW; ++x) {
        uint8_t* q = &p[(y * kW + x) * 4];
        uint8_t b = 245, g = 243, r = 240;
        if (x > 1300 && y < 400) {
          b = uint8_t(80 + y / 4);
          g = uint8_t(60 + x / 20);
          r = 40;
        }
        if ((y / 24) % 3 == 1 && x > 120 && x < 1200) {
          seed = seed * 1103515245 + 12345;
          if ((seed >> 16) % 3 == 0) b = g = r = 30;
        }
        q[0] = b;
        q[1] = g;
        q[2] = r;
        q[3] = 255;
      }
    return p;
  }();
  return px;
}

void BM_MemcpyFullHdFrame(benchmark::State& state) {
  const auto& src = picture();
  std::vector<uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_MemcpyFullHdFrame)->Unit(benchmark::kMillisecond);

void BM_ThumbnailFullHd(benchmark::State& state) {
  const auto& src = picture();
  lumo::Thumbnail t;
  for (auto _ : state) {
    lumo::make_thumbnail(src.data(), kW, kH, t);
    benchmark::DoNotOptimize(t.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_ThumbnailFullHd)->Unit(benchmark::kMillisecond);

// The baseline kernel, which processors without AVX2 and the Windows build run.
void BM_ThumbnailFullHdBaselineKernel(benchmark::State& state) {
  const auto& src = picture();
  lumo::Thumbnail t;
  for (auto _ : state) {
    lumo::make_thumbnail_with(lumo::ThumbnailKernel::kBaseline, src.data(), kW, kH, t);
    benchmark::DoNotOptimize(t.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size()));
}
BENCHMARK(BM_ThumbnailFullHdBaselineKernel)->Unit(benchmark::kMillisecond);

void BM_SelectorObserve(benchmark::State& state) {
  lumo::FrameSelector s(0.0015);
  lumo::Thumbnail a, b;
  a.fill(40);
  b.fill(40);
  for (int i = 0; i < 600; ++i) b[size_t(i) * 3] = 200;
  bool flip = false;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.observe(flip ? a : b));
    flip = !flip;
  }
}
BENCHMARK(BM_SelectorObserve)->Unit(benchmark::kMicrosecond);

void BM_JpegFullHdQuality82(benchmark::State& state) {
  const auto& src = picture();
  lumo::JpegEncoder enc;
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = enc.encode(src.data(), kW, kH);
    if (!r.ok()) state.SkipWithError(r.error().message().c_str());
    else bytes = r->second;
  }
  state.counters["jpeg_bytes"] = double(bytes);
}
BENCHMARK(BM_JpegFullHdQuality82)->Unit(benchmark::kMillisecond);

// tjbench on the same picture (BGRX in memory, quality 82, 4:2:0), reported as its time per
// frame. Skipped when tjbench is not installed (Debian: libjpeg-turbo-progs).
void BM_TjbenchAnchorSamePicture(benchmark::State& state) {
  const std::string ppm = "/tmp/lumo-bench-frame.ppm";
  {
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n" << kW << " " << kH << "\n255\n";
    const auto& src = picture();
    for (size_t i = 0; i < src.size(); i += 4) {
      const char rgb[3] = {char(src[i + 2]), char(src[i + 1]), char(src[i])};
      f.write(rgb, 3);
    }
  }
  double ms = -1;
  if (FILE* p = popen(("tjbench " + ppm + " 82 -subsamp 420 -bgrx -quiet -benchtime 2 -warmup 1 2>/dev/null").c_str(), "r")) {
    char line[512];
    // The quiet table's data row: format ("BGRX (TD)"), subsampling, quality, width, height, compression
    // perf (Mpixels/s), ratio, decompression perf.
    while (fgets(line, sizeof line, p)) {
      char fmt[16], sub[16];
      int q = 0, w = 0, h = 0;
      double comp = 0;
      if (std::sscanf(line, "%15s %*s %15s %d %d %d %lf", fmt, sub, &q, &w, &h, &comp) == 6 && comp > 0)
        ms = double(w) * h / 1e6 / comp * 1000.0;
    }
    pclose(p);
  }
  std::remove(ppm.c_str());
  for (auto _ : state) {
    if (ms <= 0) {
      state.SkipWithError("tjbench not available");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
  }
}
BENCHMARK(BM_TjbenchAnchorSamePicture)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DrawCanvasFullHd(benchmark::State& state) {
  const auto& src = picture();
  std::vector<uint8_t> canvas(lumo::kCanvasBytes);
  for (auto _ : state) {
    lumo::draw_canvas(src.data(), kW, kH, canvas.data());
    benchmark::DoNotOptimize(canvas.data());
  }
}
BENCHMARK(BM_DrawCanvasFullHd)->Unit(benchmark::kMillisecond);

}  // namespace
