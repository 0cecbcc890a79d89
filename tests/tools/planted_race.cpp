// Two threads write one plain integer with no ordering between them: the thread sanitizer
// build must report it, which shows the sanitizer run would catch such a race in the engine.
#include <cstdio>
#include <thread>

namespace {
long shared_count = 0;  // deliberately unguarded
}

int main() {
  std::thread a([] {
    for (int i = 0; i < 1000; ++i) ++shared_count;
  });
  std::thread b([] {
    for (int i = 0; i < 1000; ++i) ++shared_count;
  });
  a.join();
  b.join();
  std::printf("%ld\n", shared_count);
  return 0;
}
