// The meeting folder's names and the commit of an entry: the order of its steps, and what a
// failed step leaves behind.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/file_io.h"
#include "spool/crash_point.h"
#include "spool/entry.h"
#include "spool/layout.h"
#include "spool/pending.h"
#include "spool/reserve.h"
#include "spool/settle.h"
#include "support/temp_dir.h"

namespace lumo {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using spool::reserve_block;
using spool::reserve_folder;
using spool::restore_reserved_blocks;

// Collects the bare names of the entries directly inside dir, folders and links included, without
// descending, so a folder's contents compare as a set whatever order the listing comes in.
std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// A file that cannot be read yields the marker text instead, so a missing or blocked file shows up
// as an ordinary mismatch.
std::string text_of(const fs::path& file) {
  auto text = read_whole_file(file);
  return text.ok() ? *text : "<unreadable>";
}

TEST(ReservedBlocks, ADeadRecordingsCopiesBecomeTheBlocksItNeverEncoded) {
  // Each test gets its own fresh folder, so leftovers from an earlier run cannot be counted as
  // restored blocks.
  const fs::path meeting = testing::fresh_test_dir("spool-reserve") / "m";
  const fs::path mic = meeting / "mic";
  const fs::path system = meeting / "system";
  fs::create_directories(meeting / "enviados" / "mic");
  for (const char* stem : {"000001", "000002", "000003"}) {
    // Every mic copy carries its stem in both its side text and its data, so the checks below can
    // tell which copy ended up where.
    ASSERT_TRUE(reserve_block(mic, stem, std::string("{\"side\":\"") + stem + "\"}", std::string("wav ") + stem).ok());
  }
  ASSERT_TRUE(reserve_block(system, "000001", "{}", "wav").ok());
  // Block 1 of the mic was sent, block 2 was encoded; block 3 and the system's block 1 never were.
  ASSERT_TRUE(write_whole_file(meeting / "enviados" / "mic" / "000001.ogg", "ogg").ok());
  // Block 2 already has its encoded file and side file in place, so its reserved copy must not be
  // put back.
  ASSERT_TRUE(write_whole_file(mic / "000002.ogg", "ogg 2").ok());
  ASSERT_TRUE(write_whole_file(mic / "000002.json", "{}").ok());
  // A failed encoder left its side file and a part: the copy's side file replaces it.
  ASSERT_TRUE(write_whole_file(system / "000001.json", "{\"content_type\":\"audio/ogg\"}").ok());
  ASSERT_TRUE(write_whole_file(system / "000001.ogg.part", "half").ok());

  // Two blocks come back: mic 000003, which has no encoded file anywhere, and system 000001, whose
  // only encoded file is a part. Mic 000001 stays out because its ogg is under enviados/mic, and
  // mic 000002 because its ogg sits in mic.
  EXPECT_EQ(restore_reserved_blocks(meeting), 2u);
  // The set also shows that the mic's reserve folder is gone after recovery and that nothing of
  // block 1 came back.
  EXPECT_EQ(names_in(mic), (std::set<std::string>{"000002.json", "000002.ogg", "000003.json", "000003.wav"}));
  EXPECT_EQ(text_of(mic / "000003.wav"), "wav 000003");
  EXPECT_EQ(text_of(mic / "000003.json"), "{\"side\":\"000003\"}");
  EXPECT_EQ(text_of(mic / "000002.ogg"), "ogg 2");
  // Restored files carry exactly the data and side text given to reserve_block.
  EXPECT_EQ(text_of(system / "000001.wav"), "wav");
  EXPECT_EQ(text_of(system / "000001.json"), "{}");
  // A second recovery finds nothing more to do.
  EXPECT_EQ(restore_reserved_blocks(meeting), 0u);
}

TEST(ReservedBlocks, ACopyWithoutItsSideFileOrThroughALinkIsNeverPutInPlace) {
  const fs::path root = testing::fresh_test_dir("spool-reserve-odd");
  const fs::path meeting = root / "m";
  const fs::path mic = meeting / "mic";
  // The reserve folder is made by hand so a wav can sit there with no side file beside it.
  fs::create_directories(reserve_folder(mic));
  ASSERT_TRUE(write_whole_file(reserve_folder(mic) / "000001.wav", "wav").ok());
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(reserve_block(elsewhere, "000001", "{}", "wav").ok());
  fs::create_directories(meeting / "system");
  // The system's reserve folder is a link to a reserve folder outside the meeting that holds a
  // complete copy.
  fs::create_directory_symlink(reserve_folder(elsewhere), reserve_folder(meeting / "system"));

  // Neither copy counts: one lacks its side file, the other is reached only through the link.
  EXPECT_EQ(restore_reserved_blocks(meeting), 0u);
  EXPECT_FALSE(fs::exists(mic / "000001.wav"));
  // The link itself is the only entry left in system.
  EXPECT_EQ(names_in(meeting / "system"), (std::set<std::string>{"reserva"}));
  EXPECT_TRUE(fs::exists(reserve_folder(elsewhere) / "000001.wav"));
}

TEST(SpoolLayout, SidePathSharesTheStem) {
  // The side file keeps the folder and the stem and only swaps the extension for .json, for blocks
  // and frames alike.
  EXPECT_EQ(spool::side_path_for(fs::path("m") / "mic" / "000003.ogg"), fs::path("m") / "mic" / "000003.json");
  EXPECT_EQ(spool::side_path_for(fs::path("f") / "00000100.jpg"), fs::path("f") / "00000100.json");
}

// Each case runs in a child process: an armed hook ends it.
TEST(CrashPoint, EndsTheProcessAtTheArmedStepOnly) {
  // The threadsafe style runs each death case in a fresh run of the test binary instead of a fork
  // of the current process.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Arms the given step, passes the hook calls times, then ends with _Exit(0), which skips
  // destructors; exit code 0 thus means no armed hook fired.
  const auto steps_then_exit = [](uint64_t armed, int calls) {
    arm_crash_point(armed);
    for (int i = 0; i < calls; ++i) crash_point();
    std::_Exit(0);
  };
  EXPECT_EXIT(steps_then_exit(3, 3), ::testing::ExitedWithCode(kCrashExitStatus), "");
  // Two calls never reach step 3, so the child gets to _Exit(0).
  EXPECT_EXIT(steps_then_exit(3, 2), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(steps_then_exit(1, 5), ::testing::ExitedWithCode(kCrashExitStatus), "");
  // Arming 0 never fires, even after five calls.
  EXPECT_EXIT(steps_then_exit(0, 5), ::testing::ExitedWithCode(0), "");
}

TEST(SpoolLayout, NamesAndStartTimes) {
  // Block stems are padded to six digits, and longer numbers keep all their digits; frame stems
  // are padded to eight.
  EXPECT_EQ(spool::block_stem(1), "000001");
  EXPECT_EQ(spool::block_stem(1234567), "1234567");
  EXPECT_EQ(spool::frame_stem(100), "00000100");
  EXPECT_EQ(spool::block_start_ms(0), 0u);
  // Block 0 maps to the same start as block 1.
  EXPECT_EQ(spool::block_start_ms(1), 0u);
  EXPECT_EQ(spool::block_start_ms(3), 60'000u);
  EXPECT_EQ(spool::block_start_ms(UINT64_MAX), UINT64_MAX) << "saturates, never wraps";
}

TEST(SpoolLayout, TypeFromTheExtensionWhenNoSideFileSaysIt) {
  const std::pair<const char*, const char*> cases[] = {
      {".ogg", "audio/ogg; codecs=opus"}, {".wav", "audio/wav"}, {".mp4", "video/mp4"},
      {".jpg", "image/jpeg"},             {"", "audio/ogg; codecs=opus"},
  };
  // The extension goes into the failure message so a failing row names itself.
  for (const auto& [ext, type] : cases) EXPECT_EQ(spool::content_type_for_extension(ext), type) << ext;
}

TEST(CommitEntry, SideFileFirstThenThePartThenTheRename) {
  const fs::path dir = testing::fresh_test_dir("spool-order");
  std::vector<std::set<std::string>> seen;
  // The hook runs after each of the commit's three steps and records the folder's contents at that
  // moment.
  const spool::CommitHooks hooks{[&] { seen.push_back(names_in(dir)); }};
  // The part here is named stem.part, without the final extension; the data only gets its .ogg
  // name at the rename.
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
    // Every name in the folder after the failure, the planted folder included.
    std::set<std::string> left;
  };
  // Blocking the side file stops the commit before anything is written, blocking the part stops it
  // after the side file, and blocking the final name stops it at the rename with both left behind.
  const Case cases[] = {
      {"000001.json", "000001.json", {"000001.json"}},
      {"000001.part", "000001.part", {"000001.json", "000001.part"}},
      {"000001.jpg", "000001.jpg", {"000001.json", "000001.part", "000001.jpg"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.blocked);
    const fs::path dir = testing::fresh_test_dir("spool-fail");
    // The x inside keeps the planted folder non-empty, so no file write or rename onto its name
    // can replace it.
    fs::create_directories(dir / c.blocked / "x");
    // Called without hooks, so the default hooks are used.
    const Status s = spool::commit_entry(dir, "000001", "{}", "jpeg", "jpg");
    ASSERT_FALSE(s.ok());
    // The message starts with the full path of the file whose step failed, then a colon and a
    // space.
    EXPECT_THAT(s.error().message(), StartsWith((dir / c.named).string() + ": "));
    EXPECT_EQ(names_in(dir), c.left);
    EXPECT_TRUE(fs::is_directory(dir / c.blocked)) << "a failed step never removes what it did not write";
  }
}

TEST(PartFile, StreamedDataIsPutInPlaceOnlyWithItsSideFile) {
  const fs::path dir = testing::fresh_test_dir("spool-part");
  // The caller streams data into the part itself; the PartFile fixes the name stem.ext.part and
  // later commits or discards it.
  const spool::PartFile part(dir, "000002", "mp4");
  EXPECT_EQ(part.path(), dir / "000002.mp4.part");
  ASSERT_TRUE(write_whole_file(part.path(), "moov").ok());
  std::vector<std::set<std::string>> seen;
  // Two snapshots, not three: the data is already in the part, so the commit only writes the side
  // file and then renames.
  ASSERT_TRUE(part.commit(R"({"content_type":"video/mp4"})", {[&] { seen.push_back(names_in(dir)); }}).ok());
  EXPECT_THAT(seen, ElementsAre(std::set<std::string>{"000002.json", "000002.mp4.part"},
                                std::set<std::string>{"000002.json", "000002.mp4"}));
  EXPECT_EQ(text_of(dir / "000002.mp4"), "moov");
}

TEST(PartFile, SideFileThatCannotBeWrittenLeavesThePart) {
  const fs::path dir = testing::fresh_test_dir("spool-part-fault");
  const spool::PartFile part(dir, "000003", "mp4");
  ASSERT_TRUE(write_whole_file(part.path(), "moov").ok());
  // A non-empty folder where the side file goes makes the commit's first step fail.
  fs::create_directories(dir / "000003.json" / "x");
  const Status s = part.commit("{}");
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().message(), HasSubstr("000003.json: "));
  // The rename never runs once the side file fails, so the streamed data survives as the part.
  EXPECT_FALSE(fs::exists(dir / "000003.mp4"));
  EXPECT_TRUE(fs::exists(part.path()));
  part.discard();
  EXPECT_FALSE(fs::exists(part.path()));
}

// Every file under `root`, as paths relative to it.
std::set<std::string> tree_of(const fs::path& root) {
  // Folders are skipped and relative paths use forward slashes, so expected names read the same on
  // every platform.
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (!e.is_directory()) names.insert(fs::relative(e.path(), root).generic_string());
  return names;
}

// Finds the pending item whose data path, relative to the meeting, matches; when none does, it
// records a non-fatal failure and returns a default item, so the rest of the test still runs.
PendingItem pending_at(const fs::path& meeting, const std::string& relative) {
  for (const PendingItem& i : list_pending(meeting))
    if (fs::relative(i.data_path, meeting).generic_string() == relative) return i;
  ADD_FAILURE() << relative << " is not pending";
  return {};
}

TEST(SettleEntry, AcceptedRefusedAndAskedForAgainEntriesLandWhereTheQueueExpectsThem) {
  struct Case {
    const char* what;
    const char* entry;
    // One signature for both outcomes so the table can mix them; refusing needs neither the
    // meeting nor the skipped list.
    std::function<spool::Settled(const fs::path&, const PendingItem&, std::vector<fs::path>&)> settle;
    std::set<std::string> after;
  };
  auto accept = [](const fs::path& m, const PendingItem& i, std::vector<fs::path>& skipped) {
    return spool::accept_entry(m, i, skipped);
  };
  auto refuse = [](const fs::path&, const PendingItem& i, std::vector<fs::path>&) { return spool::refuse_entry(i); };
  const Case cases[] = {
      {"an accepted block keeps its side file beside it in enviados", "mic/000002.ogg", accept,
       {"enviados/mic/000002.json", "enviados/mic/000002.ogg", "frames/00001500.jpg", "frames/00001500.json",
        "system/000001.json", "system/000001.ogg"}},
      {"an accepted frame is deleted and only its side file is kept", "frames/00001500.jpg", accept,
       {"enviados/frames/00001500.json", "mic/000002.json", "mic/000002.ogg", "system/000001.json",
        "system/000001.ogg"}},
      {"a refused block stays, renamed out of the pending list", "system/000001.ogg", refuse,
       {"frames/00001500.jpg", "frames/00001500.json", "mic/000002.json", "mic/000002.ogg", "system/000001.json",
        "system/000001.recusado"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path m = testing::fresh_test_dir("spool-settle");
    // Each entry's data is its own relative path and its side file is "{}", so all three are
    // pending before the settle.
    for (const char* f : {"system/000001.ogg", "mic/000002.ogg", "frames/00001500.jpg"}) {
      fs::create_directories((m / f).parent_path());
      ASSERT_TRUE(write_whole_file(m / f, f).ok());
      ASSERT_TRUE(write_whole_file(spool::side_path_for(m / f), "{}").ok());
    }
    std::vector<fs::path> skipped;
    EXPECT_EQ(c.settle(m, pending_at(m, c.entry), skipped), spool::Settled::kGone);
    EXPECT_EQ(tree_of(m), c.after);
    EXPECT_TRUE(skipped.empty());
  }
}

TEST(SettleEntry, AKeptBlockAskedForAgainIsPendingOnceMoreWithItsSideFile) {
  const fs::path m = testing::fresh_test_dir("spool-requeue");
  fs::create_directories(m / "mic");
  ASSERT_TRUE(write_whole_file(m / "mic" / "000004.wav", "pcm").ok());
  ASSERT_TRUE(write_whole_file(m / "mic" / "000004.json", R"({"content_type":"audio/wav"})").ok());
  std::vector<fs::path> skipped;
  // Accepting moves the wav and its side file under enviados, so nothing is pending until the
  // requeue.
  ASSERT_EQ(spool::accept_entry(m, pending_at(m, "mic/000004.wav"), skipped), spool::Settled::kGone);
  EXPECT_TRUE(list_pending(m).empty());

  std::unordered_map<uint64_t, fs::path> kept;
  // Fills kept with the block number from each sent file's stem, mapped to that file's path; the
  // lambda answers false each time it is asked.
  ASSERT_TRUE(spool::sent_blocks(m, "mic", kept, [] { return false; }, 1));
  ASSERT_EQ(kept.size(), 1u) << "side files are not blocks";
  // Block 4 comes from stem 000004; requeue_sent returns the path the data went back to.
  const auto back = spool::requeue_sent(m, "mic", kept.at(4));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m / "mic" / "000004.wav");
  EXPECT_EQ(text_of(m / "mic" / "000004.json"), R"({"content_type":"audio/wav"})");
  EXPECT_EQ(list_pending(m).size(), 1u);
}

TEST(SettleEntry, NothingIsMovedThroughALinkedKeepingFolder) {
  const fs::path m = testing::fresh_test_dir("spool-settle-link");
  const fs::path outside = testing::fresh_test_dir("spool-settle-outside");
  fs::create_directories(m / "system");
  ASSERT_TRUE(write_whole_file(m / "system" / "000001.ogg", "opus").ok());
  ASSERT_TRUE(write_whole_file(m / "system" / "000001.json", "{}").ok());
  // The keeping folder enviados is a link to a folder outside the meeting.
  fs::create_directory_symlink(outside, m / "enviados");
  std::vector<fs::path> skipped;
  // The entry still counts as gone; the linked folder it would not use is reported in skipped
  // instead.
  EXPECT_EQ(spool::accept_entry(m, pending_at(m, "system/000001.ogg"), skipped), spool::Settled::kGone);
  EXPECT_THAT(skipped, ElementsAre(m / "enviados" / "system"));
  EXPECT_TRUE(fs::is_empty(outside)) << "the block went through the link";
  EXPECT_TRUE(list_pending(m).empty());
}

}  // namespace
}  // namespace lumo
