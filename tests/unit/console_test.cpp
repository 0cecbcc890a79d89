#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/console.h"
#include "support/temp_dir.h"

namespace lumo {
namespace {

// Both streams of the console end in one file through two descriptors of one open file, as
// when a program runs with `> log 2>&1`. Each line is longer than a stdio buffer, so the C
// library hands it to the system in more than one write: only the console's lock keeps the
// pieces of one line together.
TEST(StdioConsole, LinesFromTwoThreadsNeverInterleaveEvenInOneFile) {
  const auto path = testing::fresh_test_dir("console") / "both.txt";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
  ASSERT_GE(fd, 0);
  std::FILE* out = ::fdopen(fd, "w");
  std::FILE* err = ::fdopen(::dup(fd), "w");
  ASSERT_NE(out, nullptr);
  ASSERT_NE(err, nullptr);

  constexpr int kLines = 1000;
  constexpr size_t kLineBytes = BUFSIZ + 123;
  {
    StdioConsole console(out, err);
    std::atomic<int> ready{0};
    const auto writer = [&console, &ready](char mark, bool to_out) {
      const std::string line = std::string(kLineBytes, mark) + "\n";
      // Both threads start writing together.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < kLines; ++i) to_out ? console.out(line) : console.err(line);
    };
    std::thread a(writer, 'o', true);
    std::thread b(writer, 'e', false);
    a.join();
    b.join();
  }
  std::fclose(out);
  std::fclose(err);

  std::ifstream in(path, std::ios::binary);
  std::string line;
  int outs = 0;
  int errs = 0;
  int mixed = 0;
  while (std::getline(in, line)) {
    if (line == std::string(kLineBytes, 'o')) {
      ++outs;
    } else if (line == std::string(kLineBytes, 'e')) {
      ++errs;
    } else {
      ++mixed;
    }
  }
  EXPECT_EQ(mixed, 0) << "lines cut by the other thread's writes";
  EXPECT_EQ(outs, kLines);
  EXPECT_EQ(errs, kLines);
}

}  // namespace
}  // namespace lumo
