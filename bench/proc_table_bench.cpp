// One snapshot of the native process table (/proc), taken every couple of seconds while the
// engine waits for a meeting. A desktop runs a few hundred processes; sleeping children of
// this program make up the difference, so the figure is for at least 500.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "platform/linux/native_parts.h"

namespace {

using namespace lumo::platform;

class ExtraProcesses {
 public:
  explicit ExtraProcesses(size_t total) {
    auto table = native_linux::make_proc_process_table();
    const auto now = table->snapshot();
    const size_t running = now.ok() ? now->size() : 0;
    for (size_t i = running; i < total; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::pause();
        ::_exit(0);
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~ExtraProcesses() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  ExtraProcesses(const ExtraProcesses&) = delete;
  ExtraProcesses& operator=(const ExtraProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

void BM_ProcSnapshot(benchmark::State& state) {
  ExtraProcesses extra(static_cast<size_t>(state.range(0)));
  auto table = native_linux::make_proc_process_table();
  size_t listed = 0;
  for (auto _ : state) {
    auto snapshot = table->snapshot();
    if (!snapshot.ok()) {
      state.SkipWithError(snapshot.error().message().c_str());
      break;
    }
    listed = snapshot->size();
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["processes"] = static_cast<double>(listed);
}

BENCHMARK(BM_ProcSnapshot)->Arg(500)->Unit(benchmark::kMillisecond);

}  // namespace
