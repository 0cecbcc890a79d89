// The meeting folder's names and the commit of an entry: the order of its steps, and what a
// failed step leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "core/file_io.h"
#include "spool/crash_point.h"
#include "spool/entry.h"
#include "spool/layout.h"
#include "support/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

std::string text_of(const fs::path& file) {
  auto text = read_whole_file(file);
  return text.ok() ? *text : "<unreadable>";
}

TEST(SpoolLayout, SidePathSharesTheStem) {
  EXPECT_EQ(spool::side_path_for(fs::path("m") / "mic" / "000003.ogg"), fs::path("m") / "mic" / "000003.json");
  EXPECT_EQ(spool::side_path_for(fs::path("f") / "00000100.jpg"), fs::path("f") / "00000100.json");
}

// Each case runs in a child process: an armed hook ends it.
TEST(CrashPoint, EndsTheProcessAtTheArmedStepOnly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto steps_then_exit = [](uint64_t armed, int calls) {
    arm_crash_point(armed);
    for (int i = 0; i < calls; ++i) crash_point();
    std::_Exit(0);
  };
  EXPECT_EXIT(steps_then_exit(3, 3), ::testing::ExitedWithCode(kCrashExitStatus), "");
  EXPECT_EXIT(steps_then_exit(3, 2), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(steps_then_exit(1, 5), ::testing::ExitedWithCode(kCrashExitStatus), "");
  EXPECT_EXIT(steps_then_exit(0, 5), ::testing::ExitedWithCode(0), "");
}

TEST(SpoolLayout, NamesAndStartTimes) {
  EXPECT_EQ(spool::block_stem(1), "000001");
  EXPECT_EQ(spool::block_stem(1234567), "1234567");
  EXPECT_EQ(spool::frame_stem(100), "00000100");
  EXPECT_EQ(spool::block_start_ms(0), 0u);
  EXPECT_EQ(spool::block_start_ms(1), 0u);
  EXPECT_EQ(spool::block_start_ms(3), 60'000u);
  EXPECT_EQ(spool::block_start_ms(UINT64_MAX), UINT64_MAX) << "saturates, never wraps";
}

TEST(SpoolLayout, TypeFromTheExtensionWhenNoSideFileSaysIt) {
  const std::pair<const char*, const char*> cases[] = {
      {".ogg", "audio/ogg; codecs=opus"}, {".wav", "audio/wav"}, {".mp4", "video/mp4"},
      {".jpg", "image/jpeg"},             {"", "audio/ogg; codecs=opus"},
  };
  for (const auto& [ext, type] : cases) EXPECT_EQ(spool::content_type_for_extension(ext), type) << ext;
}

TEST(CommitEntry, SideFileFirstThenThePartThenTheRename) {
  const fs::path dir = testing::fresh_test_dir("spool-order");
  std::vector<std::set<std::string>> seen;
  const spool::CommitHooks hooks{[&] { seen.push_back(names_in(dir)); }};
  ASSERT_TRUE(spool::commit_entry(dir, "000007", R"({"seq":7})", "audio", "ogg", hooks).ok());
  // What a crash after each step would leave: never a data file without its side file.
  EXPECT_THAT(seen, ElementsAre(std::set<std::string>{"000007.json"},
                                std::set<std::string>{"000007.json", "000007.part"},
                                std::set<std::string>{"000007.json", "000007.ogg"}));
  EXPECT_EQ(text_of(dir / "000007.ogg"), "audio");
  EXPECT_EQ(text_of(dir / "000007.json"), R"({"seq":7})");
}

TEST(CommitEntry, FailedStepStopsTheCommitAndNamesItsFile) {
  struct Case {
    const char* blocked;  // a non-empty folder planted where this file goes
    const char* named;    // the file the error names
    std::set<std::string> left;
  };
  const Case cases[] = {
      {"000001.json", "000001.json", {"000001.json"}},
      {"000001.part", "000001.part", {"000001.json", "000001.part"}},
      {"000001.jpg", "000001.jpg", {"000001.json", "000001.part", "000001.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    const fs::path dir = testing::fresh_test_dir("spool-fail");
    fs::create_directories(dir / c.blocked / "x");
    const Status s = spool::commit_entry(dir, "000001", "{}", "jpeg", "jpg");
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().message(), StartsWith((dir / c.named).string() + ": "));
    EXPECT_EQ(names_in(dir), c.left);
    EXPECT_TRUE(fs::is_directory(dir / c.blocked)) << "a failed step never removes what it did not write";
  }
}

TEST(PartFile, StreamedDataIsPutInPlaceOnlyWithItsSideFile) {
  const fs::path dir = testing::fresh_test_dir("spool-part");
  const spool::PartFile part(dir, "000002", "mp4");
  EXPECT_EQ(part.path(), dir / "000002.mp4.part");
  ASSERT_TRUE(write_whole_file(part.path(), "moov").ok());
  std::vector<std::set<std::string>> seen;
  ASSERT_TRUE(part.commit(R"({"content_type":"video/mp4"})", {[&] { seen.push_back(names_in(dir)); }}).ok());
  EXPECT_THAT(seen, ElementsAre(std::set<std::string>{"000002.json", "000002.mp4.part"},
                                std::set<std::string>{"000002.json", "000002.mp4"}));
  EXPECT_EQ(text_of(dir / "000002.mp4"), "moov");
}

TEST(PartFile, SideFileThatCannotBeWrittenLeavesThePart) {
  const fs::path dir = testing::fresh_test_dir("spool-part-fault");
  const spool::PartFile part(dir, "000003", "mp4");
  ASSERT_TRUE(write_whole_file(part.path(), "moov").ok());
  fs::create_directories(dir / "000003.json" / "x");
  const Status s = part.commit("{}");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("000003.json: "));
  EXPECT_FALSE(fs::exists(dir / "000003.mp4"));
  EXPECT_TRUE(fs::exists(part.path()));
  part.discard();
  EXPECT_FALSE(fs::exists(part.path()));
}

}  // namespace
}  // namespace lumo
