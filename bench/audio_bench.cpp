// Audio hot paths: pushing capture-rate samples into a track writer, encoding one 30 s block,
// and the heap a writer holds with one block in flight. "x_realtime" counters are seconds of
// audio handled per second of wall time (push, encode) on one core.

#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <opus.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <new>
#include <numbers>
#include <random>
#include <sys/resource.h>
#include <ctime>
#include <string>
#include <vector>

#include "audio/block_encoding.h"
#include "audio/decimator.h"
#include "audio/track_writer.h"
#include "decimator_copy.h"

// Heap accounting for the memory figure: every allocation carries its size in a header.
namespace {
std::atomic<int64_t> g_heap_now{0};
std::atomic<int64_t> g_heap_peak{0};
constexpr size_t kHeader = alignof(std::max_align_t);

void note_alloc(int64_t n) {
  const int64_t now = g_heap_now.fetch_add(n, std::memory_order_relaxed) + n;
  int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
}  // namespace

// GCC cannot see that these replacements pair malloc with free on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Warray-bounds"
void* operator new(size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (!p) throw std::bad_alloc();
  *reinterpret_cast<size_t*>(p) = n;
  note_alloc(static_cast<int64_t>(n));
  return p + kHeader;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  g_heap_now.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)), std::memory_order_relaxed);
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }
void* operator new[](size_t n) { return operator new(n); }
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete[](void* p, size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace {

namespace fs = std::filesystem;
constexpr double kPi = std::numbers::pi;

// Block failures, if any, go to standard error.
lumo::StdioConsole g_console;

// Something shaped like speech at 16 kHz: a gliding voiced pitch with formant-weighted
// harmonics, syllable-rate envelope, pauses, and a faint noise floor.
std::vector<int16_t> speechlike_16k(size_t n) {
  std::mt19937 rng(42);
  std::normal_distribution<double> noise(0.0, 30.0);
  std::vector<int16_t> out(n);
  double phase = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / 16000.0;
    const double f0 = 150.0 + 40.0 * std::sin(2 * kPi * 0.7 * t);
    phase += 2 * kPi * f0 / 16000.0;
    const double syllable = std::max(0.0, std::sin(2 * kPi * 4.0 * t));
    const bool pause = std::fmod(t, 3.0) > 2.2;
    double v = 0.0;
    for (int h = 1; h <= 20; ++h) {
      const double f = h * f0;
      const double formants = std::exp(-std::pow((f - 700) / 300, 2)) + 0.6 * std::exp(-std::pow((f - 1800) / 400, 2)) +
                              0.3 * std::exp(-std::pow((f - 2800) / 500, 2));
      v += formants * std::sin(h * phase) / h;
    }
    const double s = (pause ? 0.0 : 9000.0 * syllable * v) + noise(rng);
    out[i] = static_cast<int16_t>(std::clamp(s, -32768.0, 32767.0));
  }
  return out;
}

struct TempFolder {
  fs::path path;
  TempFolder() {
    std::random_device rd;
    path = fs::temp_directory_path() / ("lumo-audio-bench-" + std::to_string(rd()));
    fs::create_directories(path);
  }
  ~TempFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

int64_t rss_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + std::strlen(field));
  }
  return -1;
}

// Heap held by one 48 kHz writer from creation through one full block cut, encoded and written
// while the next block fills. Runs first, so the process high-water mark is still ours.
void BM_WriterMemoryOneBlockInFlight(benchmark::State& state) {
  TempFolder tmp;
  const std::vector<int16_t> speech = speechlike_16k(16000 * 31);
  for (auto _ : state) {
    const int64_t rss_before = rss_kib("VmRSS:");
    const int64_t heap_before = g_heap_now.load();
    g_heap_peak.store(heap_before);
    {
      auto w = lumo::create_track_writer("mic", tmp.path / "mic", 48000, lumo::BlockCodec::kOpus, nullptr, g_console)
                   .value();
      for (size_t i = 0; i < 48000 * 31; ++i) w->push_sample(speech[i / 3] / 32768.0f);
      w->join_pending();
      benchmark::DoNotOptimize(w->block_count());
    }
    state.counters["peak_heap_MB"] = static_cast<double>(g_heap_peak.load() - heap_before) / (1024.0 * 1024.0);
    state.counters["rss_growth_MB"] = static_cast<double>(rss_kib("VmHWM:") - rss_before) / 1024.0;
  }
}
BENCHMARK(BM_WriterMemoryOneBlockInFlight)->Iterations(1)->Unit(benchmark::kMillisecond);

// Pushing one second of 48 kHz audio per iteration; blocks are cut as they fill, handed to an
// encoder that does nothing so only the capture thread's cost is measured.
void BM_PushSamples48k(benchmark::State& state) {
  TempFolder tmp;
  lumo::TrackWriterHooks hooks;
  hooks.encoder = [](std::span<const int16_t>) -> lumo::Result<std::vector<uint8_t>> { return std::vector<uint8_t>{}; };
  auto w =
      lumo::create_track_writer("mic", tmp.path / "mic", 48000, lumo::BlockCodec::kOpus, nullptr, g_console, hooks)
          .value();
  std::vector<float> second(48000);
  for (size_t i = 0; i < second.size(); ++i) second[i] = static_cast<float>(0.3 * std::sin(2 * kPi * 440 * i / 48000.0));
  for (auto _ : state) {
    for (float x : second) w->push_sample(x);
  }
  w->join_pending();
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PushSamples48k)->Unit(benchmark::kMillisecond);

// The yardstick for the decimator: the same taps and the same doubled ring buffer, with a
// straightforward hand-written SSE2 dot product over four vector accumulators.
class Sse2ReferenceDecimator {
 public:
  explicit Sse2ReferenceDecimator(uint32_t rate_hz)
      : taps_(lumo::decimation_taps(rate_hz)),
        ring_(2 * taps_.size(), 0.0f),
        factor_(std::max<uint32_t>(rate_hz / lumo::kBlockRateHz, 1)) {}

  bool push(float x, float* out) {
    const size_t n = taps_.size();
    const size_t p = pos_;
    ring_[p] = x;
    ring_[p + n] = x;
    pos_ = p + 1 == n ? 0 : p + 1;
    if (++phase_ < factor_) return false;
    phase_ = 0;
    *out = dot(ring_.data() + p + 1);
    return true;
  }

 private:
  float dot(const float* w) const {
    const float* t = taps_.data();
    const size_t n = taps_.size();
    __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps(), a2 = _mm_setzero_ps(), a3 = _mm_setzero_ps();
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
      a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(t + k), _mm_loadu_ps(w + k)));
      a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(t + k + 4), _mm_loadu_ps(w + k + 4)));
      a2 = _mm_add_ps(a2, _mm_mul_ps(_mm_loadu_ps(t + k + 8), _mm_loadu_ps(w + k + 8)));
      a3 = _mm_add_ps(a3, _mm_mul_ps(_mm_loadu_ps(t + k + 12), _mm_loadu_ps(w + k + 12)));
    }
    for (; k + 4 <= n; k += 4) a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(t + k), _mm_loadu_ps(w + k)));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
    float sum = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]);
    for (; k < n; ++k) sum += t[k] * w[k];
    return sum;
  }

  std::vector<float> taps_;
  std::vector<float> ring_;
  uint32_t factor_;
  size_t pos_ = 0;
  uint32_t phase_ = 0;
};

size_t decimate_sse2_reference(uint32_t rate_hz, const float* in, size_t n, float* out) {
  Sse2ReferenceDecimator d(rate_hz);
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    if (d.push(in[i], out + m)) ++m;
  }
  return m;
}

size_t decimate_library(uint32_t rate_hz, const float* in, size_t n, float* out) {
  lumo::Decimator d(rate_hz);
  size_t m = 0;
  for (size_t i = 0; i < n; ++i) {
    if (d.push(in[i], out + m)) ++m;
  }
  return m;
}

std::vector<float> second_of_48k_noise() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  std::vector<float> v(48000);
  for (auto& x : v) x = u(rng);
  return v;
}

// One second of 48 kHz input to 16 kHz per iteration, through the decimator built at -O2
// (arg 2), at -O3 (arg 3) or as linked into the product (arg 0), timed alternately with the
// SSE2 reference on the same input. "vs_sse2" is reference time / decimator time in thread
// CPU time: 1.0 is as fast as the reference, the floor is 0.9. Every copy must give the library's exact output.
// CPU time of this thread, so other processes on a busy machine do not skew the ratio.
struct ThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<ThreadCpuClock>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(duration(static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec));
  }
};

void BM_DecimatorAgainstSse2Reference(benchmark::State& state) {
  using Clock = ThreadCpuClock;
  const auto decimate = state.range(0) == 2 ? &decimate_built_o2
                        : state.range(0) == 3 ? &decimate_built_o3
                                              : &decimate_library;
  const std::vector<float> in = second_of_48k_noise();
  std::vector<float> out(in.size()), ref(in.size()), lib(in.size());
  const size_t n_lib = decimate_library(48000, in.data(), in.size(), lib.data());
  const size_t n_out = decimate(48000, in.data(), in.size(), out.data());
  if (n_out != n_lib || std::memcmp(out.data(), lib.data(), n_lib * sizeof(float)) != 0) {
    state.SkipWithError("this copy of the decimator does not give the library's output");
    return;
  }
  Clock::duration spent_decimator{}, spent_reference{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    benchmark::DoNotOptimize(decimate(48000, in.data(), in.size(), out.data()));
    benchmark::ClobberMemory();
    const auto t1 = Clock::now();
    benchmark::DoNotOptimize(decimate_sse2_reference(48000, in.data(), in.size(), ref.data()));
    benchmark::ClobberMemory();
    const auto t2 = Clock::now();
    spent_decimator += t1 - t0;
    spent_reference += t2 - t1;
  }
  const double dec_s = std::chrono::duration<double>(spent_decimator).count();
  const double ref_s = std::chrono::duration<double>(spent_reference).count();
  state.counters["vs_sse2"] = dec_s > 0 ? ref_s / dec_s : 0.0;
  state.counters["x_realtime"] = dec_s > 0 ? static_cast<double>(state.iterations()) / dec_s : 0.0;
  state.counters["sse2_x_realtime"] = ref_s > 0 ? static_cast<double>(state.iterations()) / ref_s : 0.0;
}
BENCHMARK(BM_DecimatorAgainstSse2Reference)->ArgName("O")->Arg(2)->Arg(3)->Arg(0)->Unit(benchmark::kMillisecond);

const std::vector<int16_t>& block_of_speech() {
  static const std::vector<int16_t> block = speechlike_16k(lumo::kBlockSamples);
  return block;
}

// One full 30 s block through the whole Opus-in-Ogg path.
void BM_EncodeOpusOggBlock(benchmark::State& state) {
  const auto& block = block_of_speech();
  size_t bytes = 0;
  for (auto _ : state) {
    auto r = lumo::encode_opus_ogg(block);
    bytes = r.value().size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["x_realtime"] = benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["kbit_s"] = static_cast<double>(bytes) * 8 / 30.0 / 1000.0;
}
BENCHMARK(BM_EncodeOpusOggBlock)->Unit(benchmark::kMillisecond)->MinTime(3.0);

// The floor for the above: the same encoder settings and frames, no Ogg, no copies.
void bare_opus_encode(const std::vector<int16_t>& block) {
  std::vector<unsigned char> packet(4000);
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &err);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(24000));
  opus_encoder_ctl(enc, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
  for (size_t f = 0; f + 320 <= block.size(); f += 320) {
    benchmark::DoNotOptimize(opus_encode(enc, block.data() + f, 320, packet.data(), 4000));
  }
  opus_encoder_destroy(enc);
}

void BM_BareOpusEncodeLoop(benchmark::State& state) {
  const auto& block = block_of_speech();
  for (auto _ : state) bare_opus_encode(block);
  state.counters["x_realtime"] = benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareOpusEncodeLoop)->Unit(benchmark::kMillisecond)->MinTime(3.0);

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The two above, back to back in every iteration, so that a busy machine slows both alike:
// overhead_pct is what the Ogg framing, copies and checks add to the bare encode loop.
void BM_OggFramingOverhead(benchmark::State& state) {
  const auto& block = block_of_speech();
  double full = 0.0, bare = 0.0;
  for (auto _ : state) {
    const double t0 = thread_cpu_seconds();
    auto r = lumo::encode_opus_ogg(block);
    benchmark::DoNotOptimize(r);
    const double t1 = thread_cpu_seconds();
    bare_opus_encode(block);
    const double t2 = thread_cpu_seconds();
    full += t1 - t0;
    bare += t2 - t1;
  }
  state.counters["overhead_pct"] = (full / bare - 1.0) * 100.0;
}
BENCHMARK(BM_OggFramingOverhead)->Unit(benchmark::kMillisecond)->Iterations(10);

double children_cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

// The opus-tools command line on the same 30 s, as a 16 kHz WAV, for comparison (it resamples
// to 48 kHz internally). Wall time, process start included.
void BM_OpusencCommandLine(benchmark::State& state) {
  if (std::system("command -v opusenc >/dev/null 2>&1") != 0) {
    state.SkipWithError("opusenc not installed (opus-tools)");
    return;
  }
  TempFolder tmp;
  const auto wav = lumo::encode_wav(block_of_speech());
  {
    std::ofstream out(tmp.path / "in.wav", std::ios::binary);
    out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
  }
  const std::string cmd = "opusenc --quiet --bitrate 24 --speech '" + (tmp.path / "in.wav").string() + "' '" +
                          (tmp.path / "out.opus").string() + "'";
  const double child_before = children_cpu_seconds();
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("opusenc failed");
      return;
    }
  }
  const double audio_s = 30.0 * static_cast<double>(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(audio_s, benchmark::Counter::kIsRate);
  // The encoder's own CPU time, comparable with the CPU-time figures above.
  state.counters["x_realtime_cpu"] = audio_s / (children_cpu_seconds() - child_before);
}
BENCHMARK(BM_OpusencCommandLine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
