/*
 * Tests for the meeting queue: building a meeting folder and its meeting.json record, listing the
 * pending data files in the order they are sent, building request paths and header numbers, and
 * the uploader that sends a folder to the service. Uploader tests build a folder with the
 * UploaderTest helpers and run upload_meeting against a ScriptedApiClient, whose handler picks
 * each response. They then check the recorded request lines, the files left on disk and the
 * console text. A FakeClock records every sleep, so back-off and waiting are checked without real
 * time passing. The stop callback, polled while the uploader waits, is where tests inject events
 * partway through a run.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/file_lock.h"
#include <unistd.h>

#include "queue/uploader.h"
#include "spool/meeting_file.h"
#include "spool/pending.h"
#include "support/fake_clock.h"
#include "support/no_permission_override.h"
#include "support/scripted_api_client.h"
#include "unit/queue_fixture.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CapturedConsole;
using testing::read_text;
using testing::RecordedRequest;
using testing::ScriptedApiClient;
using testing::FakeClock;
using testing::NoPermissionOverride;
using testing::write_text;
namespace fs = std::filesystem;

// Builds the baseline record with every member present, counts at zero and end fields null. A null
// meeting_id means the service has not assigned one yet, so the uploader's first request is the
// create. The "create" member is that request's body, as the create test checks by comparing the
// first recorded request with it.
Json initial_record(Json meeting_id = nullptr) {
  return Json{{"base_url", "http://127.0.0.1:1"},
              {"chunks", {{"mic", 0}, {"system", 0}}},
              {"client_meeting_id", "c-1"},
              {"codec", "opus"},
              {"create", {{"client_meeting_id", "c-1"}, {"title", "Reunião"}}},
              {"duration_ms", nullptr},
              {"ended_at", nullptr},
              {"frames", 0},
              {"meeting_id", std::move(meeting_id)},
              {"meta", nullptr},
              {"started_at", "2026-12-16T07:00:00.000Z"},
              {"url", nullptr}};
}

// ---------------------------------------------------------------- meeting folder and record

class MeetingFolderTest : public testing::TempFolderTest {};

// create_meeting_folder makes missing parents ("queue/deep") as well as the meeting folder, and
// returns a MeetingFile whose folder() is that path. No meeting.json.tmp is left after the save,
// so the temporary name used while saving does not outlive a successful write.
TEST_F(MeetingFolderTest, CreateMakesTrackFoldersAndAPrettySortedRecord) {
  CapturedConsole console;
  auto made = create_meeting_folder(dir_ / "queue" / "deep", "m-1", initial_record("m-1"), console);
  ASSERT_TRUE(made.ok()) << made.error().message();
  const fs::path folder = dir_ / "queue" / "deep" / "m-1";
  EXPECT_EQ((*made)->folder(), folder);
  for (const char* sub : {"system", "mic", "frames", "video"}) EXPECT_TRUE(fs::is_directory(folder / sub)) << sub;
  // enviados is not made up front; the acceptance test below shows it appearing once a block has
  // been accepted.
  EXPECT_FALSE(fs::exists(folder / "enviados"));
  EXPECT_FALSE(fs::exists(folder / "meeting.json.tmp"));
  const std::string text = read_text(folder / "meeting.json");
  EXPECT_EQ(text, json_pretty(initial_record("m-1")));
  // The first 30 characters pin the layout: a newline after the brace, two-space indentation, and
  // base_url first, which is also first alphabetically.
  EXPECT_EQ(text.substr(0, 30), "{\n  \"base_url\": \"http://127.0.");
}

TEST_F(MeetingFolderTest, BlockCountsAndFinaliseAreSavedAndReadBack) {
  CapturedConsole console;
  auto made = create_meeting_folder(dir_, "m-1", initial_record(), console);
  ASSERT_TRUE(made.ok());
  MeetingFile& m = **made;
  // Arguments are system then mic: (5, 3) is saved as system 5, mic 3.
  m.update_block_counts(5, 3);
  EXPECT_EQ(json_parse(read_text(m.record_path()))->at("chunks"), (Json{{"mic", 3}, {"system", 5}}));

  struct Case {
    uint64_t video;
    Json chunks;
  };
  // The same MeetingFile is finalised twice. With a video count of 0 the chunks object has only
  // mic and system; with 2 a "video" member is added, so a zero count leaves the member out rather
  // than writing 0.
  for (const Case& c : {Case{0, Json{{"mic", 4}, {"system", 6}}}, Case{2, Json{{"mic", 4}, {"system", 6}, {"video", 2}}}}) {
    // Arguments are end time, duration in ms, audio chunk counts, video block count, frame count
    // and meta; each lands in the matching record member.
    m.finalise("2026-12-16T08:00:00.000Z", 180000, Json{{"mic", 4}, {"system", 6}}, c.video, 7, Json{{"k", 1}});
    const Json saved = *json_parse(read_text(m.record_path()));
    EXPECT_EQ(saved["chunks"], c.chunks) << c.video;
    EXPECT_EQ(saved["ended_at"], "2026-12-16T08:00:00.000Z");
    EXPECT_EQ(saved["duration_ms"], 180000);
    EXPECT_EQ(saved["frames"], 7);
    EXPECT_EQ(saved["meta"], (Json{{"k", 1}}));
    // After each save the in-memory record and the file agree member for member.
    EXPECT_EQ(saved, m.snapshot());
  }
  EXPECT_EQ(m.get("codec"), "opus");
  // get answers a null Json for an absent member instead of failing.
  EXPECT_TRUE(m.get("no-such-member").is_null());
}

// A failed save is not returned to the caller of update_block_counts. It is printed to the
// console's error stream, starting with a newline and naming meeting.json.
TEST_F(MeetingFolderTest, FailedSaveIsPrintedAndTheChangeKeptInMemory) {
  CapturedConsole console;
  auto made = create_meeting_folder(dir_, "m-1", initial_record(), console);
  ASSERT_TRUE(made.ok());
  const std::string before = read_text((*made)->record_path());
  // The temporary name taken by a directory: the write fails, meeting.json stays as it was.
  fs::create_directories((*made)->folder() / "meeting.json.tmp" / "x");
  (*made)->update_block_counts(2, 1);
  EXPECT_THAT(console.err_text(), ::testing::StartsWith("\nmeeting.json: "));
  // The message also names the temporary path whose write failed.
  EXPECT_THAT(console.err_text(), HasSubstr("meeting.json.tmp"));
  EXPECT_EQ(read_text((*made)->record_path()), before);
  // The in-memory record still holds the new counts, so the next successful save writes them.
  EXPECT_EQ((*made)->get("chunks"), (Json{{"mic", 1}, {"system", 2}}));
}

// Two writers and a reader run at once. A save that rewrote meeting.json in place could let the
// reader see a truncated text, so every parse must succeed. The final file holds the last value
// from both threads, so each save writes the whole shared record, not only the member its caller
// changed.
TEST_F(MeetingFolderTest, ConcurrentChangesNeverLeaveAPartialRecord) {
  CapturedConsole console;
  auto made = create_meeting_folder(dir_, "m-1", initial_record(), console);
  ASSERT_TRUE(made.ok());
  MeetingFile& m = **made;
  // The session updates block counts while the uploader stores the service's answer.
  std::thread session([&] {
    for (uint64_t i = 1; i <= 200; ++i) m.update_block_counts(i, i);
  });
  std::thread uploader([&] {
    // change hands the record to the lambda for editing and then saves it, as update_block_counts
    // does.
    for (int i = 1; i <= 200; ++i) m.change([&](Json& r) { r["url"] = fmt::format("https://x/{}", i); });
  });
  for (int read = 0; read < 50; ++read)
    EXPECT_TRUE(json_parse(read_text(m.record_path())).ok()) << "meeting.json was seen half written";
  session.join();
  uploader.join();
  // An empty error stream shows no save failed while the two threads saved concurrently.
  EXPECT_EQ(console.err_text(), "");
  const Json saved = *json_parse(read_text(m.record_path()));
  EXPECT_EQ(saved, m.snapshot());
  EXPECT_EQ(saved["chunks"], (Json{{"mic", 200}, {"system", 200}}));
  EXPECT_EQ(saved["url"], "https://x/200");
}

// open reports three distinct failures: no meeting.json, text that does not parse, and JSON that
// parses but is not an object. In the last case the file is left as it was.
TEST_F(MeetingFolderTest, OpenReportsUnreadableAndInvalidRecords) {
  CapturedConsole console;
  auto missing = MeetingFile::open(dir_ / "none", console);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().message(), HasSubstr("meeting.json"));
  write_text(dir_ / "bad" / "meeting.json", "{not json");
  auto bad = MeetingFile::open(dir_ / "bad", console);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().message(), HasSubstr("parse error"));
  write_text(dir_ / "list" / "meeting.json", "[1, 2]");
  auto list = MeetingFile::open(dir_ / "list", console);
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.error().message(), HasSubstr("não é um objeto JSON"));
  EXPECT_EQ(read_text(dir_ / "list" / "meeting.json"), "[1, 2]");
}

// The cases show the rule. Only ASCII letters, digits, '-', '_' and '.' are accepted. A name is
// refused if it is empty, starts or ends with a dot, contains "..", or is a device name such as
// CON, NUL, COM1 or LPT9, in any letter case and even with an extension. "COM" and "console" are
// not device names and pass.
TEST(MeetingFolderName, OnlyPlainServiceIdsNameAFolder) {
  const std::pair<const char*, bool> cases[] = {
      {"m-123_abc.v2", true}, {"0f9e2a1c-aaaa-4bbb-8ccc-123456789abc", true},
      {"", false},           {"..", false},
      {".", false},          {"a..b", false},
      {"../x", false},       {"a/b", false},
      {"a\\b", false},       {"C:", false},
      {"c:x", false},        {"CON", false},
      {"nul.txt", false},    {"com1", false},
      {"LPT9.x", false},     {"COM", true},
      {"console", true},     {".hidden", false},
      {"trail.", false},     {"sp ace", false},
      {"tab\t", false},      {"ação", false},
      {"a%2Fb", false},      {"a:b", false},
  };
  for (const auto& [name, safe] : cases) EXPECT_EQ(is_safe_folder_name(name), safe) << name;
  // A 129-character name is refused, so length is limited too.
  EXPECT_FALSE(is_safe_folder_name(std::string(129, 'a')));
  // meeting_folder_name uses the service id when it is present and passes is_safe_folder_name.
  // Otherwise it falls back to the client id, so an id like "../../evil" never becomes a path.
  EXPECT_EQ(meeting_folder_name("m-1", "c-1"), "m-1");
  EXPECT_EQ(meeting_folder_name("../../evil", "c-1"), "c-1");
  EXPECT_EQ(meeting_folder_name(std::nullopt, "c-1"), "c-1");
}

// The check runs before any directory is made: not even the parent "queue" exists afterwards.
TEST_F(MeetingFolderTest, UnsafeNameIsRefusedBeforeAnythingIsCreated) {
  CapturedConsole console;
  auto made = create_meeting_folder(dir_ / "queue", "../escape", initial_record(), console);
  EXPECT_FALSE(made.ok());
  EXPECT_FALSE(fs::exists(dir_ / "queue"));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

// ---------------------------------------------------------------- pending list

class PendingTest : public testing::TempFolderTest {};

// list_pending takes only direct children of the track folders. The name must be an optional '+'
// and decimal digits that fit in 64 bits, with an exact lower-case extension allowed for that
// folder; frames takes only jpg. Leading zeros are dropped (0012 is 12). Signs, spaces, upper-case
// extensions, side files, partial and refused files are skipped, as is anything under enviados,
// the root or an unknown folder.
TEST_F(PendingTest, KeepsNumberedDataFilesWithExactExtensions) {
  const std::pair<const char*, std::optional<uint64_t>> cases[] = {
      {"system/000001.ogg", 1},  {"system/+12.ogg", 12},   {"system/0012.wav", 12},
      {"mic/000002.wav", 2},     {"video/000004.mp4", 4},  {"video/000005.ogg", 5},
      {"frames/00001234.jpg", 1234},
      {"system/12a.ogg", {}},    {"system/000003.OGG", {}}, {"system/000003.json", {}},
      {"system/000003.part", {}}, {"video/000006.mp4.part", {}}, {"system/000007.recusado", {}},
      {"system/-1.ogg", {}},     {"system/.ogg", {}},       {"system/+.ogg", {}},
      {"system/1 .ogg", {}},     {"system/99999999999999999999.ogg", {}},
      {"frames/00001000.jpeg", {}}, {"frames/00001000.png", {}}, {"frames/000010.ogg", {}},
      {"system/000008.jpg", {}}, {"enviados/system/000009.ogg", {}}, {"000010.ogg", {}},
      {"other/000011.ogg", {}},
  };
  // Every name gets a one-byte file, so wanted and unwanted names sit side by side.
  for (const auto& [name, number] : cases) write_text(dir_ / name, "x");
  fs::create_directories(dir_ / "mic" / "000013.ogg");  // a directory is not a block

  std::vector<std::pair<std::string, uint64_t>> got;
  for (const PendingItem& item : list_pending(dir_))
    got.emplace_back(fs::relative(item.data_path, dir_).generic_string(), item.number);
  std::vector<std::pair<std::string, uint64_t>> want;
  for (const auto& [name, number] : cases)
    if (number) want.emplace_back(name, *number);
  EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(want));
  // count_pending agrees with the length of the list.
  EXPECT_EQ(count_pending(dir_), want.size());
}

// A block's order key is its start time, (number − 1) × 30000 ms; a frame's key is its number in
// ms. Traced: system 3 has key 60000, so frame 59999 goes before it and frame 60000 after. On
// equal keys blocks come before frames, and among blocks system comes first, then mic, then video.
TEST_F(PendingTest, InterleavesBlocksAndFramesByTimeWithBlocksFirstOnTies) {
  for (const char* name : {"frames/00060000.jpg", "frames/00000000.jpg", "frames/00059999.jpg", "video/000003.mp4",
                           "mic/000003.ogg", "system/000003.ogg", "system/000001.ogg", "mic/000000.ogg",
                           "frames/18446744073709551615.jpg", "system/18446744073709551615.ogg"})
    write_text(dir_ / name, "x");
  std::vector<std::string> order;
  std::vector<uint64_t> keys;
  for (const PendingItem& item : list_pending(dir_)) {
    order.push_back(fs::relative(item.data_path, dir_).generic_string());
    keys.push_back(item.order_key);
  }
  // mic/000000 sorts ahead of frames/00000000, so number 0 gets key 0 rather than wrapping below
  // zero. system/1 precedes it through the track order on that tie.
  EXPECT_THAT(order, ElementsAre("system/000001.ogg", "mic/000000.ogg", "frames/00000000.jpg",
                                 "frames/00059999.jpg", "system/000003.ogg", "mic/000003.ogg", "video/000003.mp4",
                                 "frames/00060000.jpg", "system/18446744073709551615.ogg",
                                 "frames/18446744073709551615.jpg"));
  EXPECT_EQ(keys[4], 60000u);
  // For the largest 64-bit number the key saturates at UINT64_MAX instead of overflowing, and the
  // frame with the same key still follows the block.
  EXPECT_EQ(keys[8], UINT64_MAX);
}

// A frame item has an empty track. For both kinds side_path swaps the data extension for .json and
// keeps the stem, '+' included. mic +7 gets key (7 − 1) × 30000 = 180000, so it follows the frame
// at 500 ms.
TEST_F(PendingTest, ItemCarriesSideFileAndTrack) {
  write_text(dir_ / "mic" / "+7.wav", "x");
  write_text(dir_ / "frames" / "00000500.jpg", "x");
  const auto items = list_pending(dir_);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].track, "");
  EXPECT_EQ(items[0].side_path(), dir_ / "frames" / "00000500.json");
  EXPECT_EQ(items[1].track, "mic");
  EXPECT_EQ(items[1].side_path(), dir_ / "mic" / "+7.json");
  EXPECT_EQ(items[1].order_key, 180000u);
  // A missing folder yields an empty list rather than an error.
  EXPECT_TRUE(list_pending(dir_ / "missing").empty());
}

// Symbolic links are never followed. File links, whether they point at a real file or at nothing,
// and linked track folders are all handed back through the optional skipped list, and only the
// real file is listed. count_pending applies the same rule.
TEST_F(PendingTest, LinksAreReportedAndNeverListed) {
  const fs::path outside = dir_ / "outside";
  write_text(outside / "secret.ogg", "x");
  write_text(outside / "frames" / "00001000.jpg", "x");
  write_text(outside / "mic" / "000001.ogg", "x");
  const fs::path meeting = dir_ / "meeting";
  write_text(meeting / "system" / "000001.ogg", "x");
  fs::create_symlink(outside / "secret.ogg", meeting / "system" / "000002.ogg");
  fs::create_symlink(outside / "nowhere.ogg", meeting / "system" / "000003.ogg");  // dangling
  fs::create_symlink(outside / "frames", meeting / "frames");
  fs::create_symlink(outside / "mic", meeting / "mic");

  std::vector<fs::path> skipped;
  const auto items = list_pending(meeting, &skipped);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data_path, meeting / "system" / "000001.ogg");
  EXPECT_THAT(skipped, ::testing::UnorderedElementsAre(meeting / "system" / "000002.ogg", meeting / "system" / "000003.ogg",
                                                       meeting / "frames", meeting / "mic"));
  EXPECT_EQ(count_pending(meeting), 1u);
}

// ---------------------------------------------------------------- request texts

TEST(RequestTexts, MeetingIdIsOnePercentEncodedSegment) {
  // Letters, digits, '-', '_', '.' and '~' are kept; every other byte is percent-encoded in
  // upper-case hex, so UTF-8 text is encoded byte by byte. "." and ".." are encoded whole as %2E,
  // so the id is always one path segment and can never climb out of /api/meetings.
  const std::pair<const char*, const char*> cases[] = {
      {"m-1_a.b~c", "/api/meetings/m-1_a.b~c"},
      {"../admin", "/api/meetings/..%2Fadmin"},
      {"..", "/api/meetings/%2E%2E"},
      {".", "/api/meetings/%2E"},
      {"a/b?c#d", "/api/meetings/a%2Fb%3Fc%23d"},
      {"x y%", "/api/meetings/x%20y%25"},
      {"a\\b", "/api/meetings/a%5Cb"},
      {"ação", "/api/meetings/a%C3%A7%C3%A3o"},
  };
  for (const auto& [id, path] : cases) EXPECT_EQ(meeting_api_path(id), path) << id;
}

// header_number_text gives the shortest decimal that reads back as the same double, never in
// exponent form. 0.1 + 0.2 needs all 17 significant digits, 1e21 is written out with its 21 zeros,
// and 1.5e-7 becomes 0.00000015; whole values get no decimal point.
TEST(RequestTexts, HeaderNumbersAreShortestDecimalsWithoutExponent) {
  const std::pair<double, const char*> cases[] = {
      {30000, "30000"}, {0.42, "0.42"}, {1280, "1280"}, {0, "0"}, {-5, "-5"}, {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1000000000000000000000"}, {1.5e-7, "0.00000015"}, {0.123, "0.123"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(header_number_text(value), text) << value;
}

// ---------------------------------------------------------------- the uploader

class UploaderTest : public testing::TempFolderTest {
 protected:
  // Creates queue/<name> under the temp dir. An ended record gets end time, duration, counts and
  // meta, which are exactly what the finish request must carry. A record left unended keeps the
  // uploader waiting for more files.
  std::shared_ptr<MeetingFile> meeting(Json meeting_id, bool ended, const char* name = "m-1") {
    Json record = initial_record(std::move(meeting_id));
    if (ended) {
      record["ended_at"] = "2026-12-16T08:00:00.000Z";
      record["duration_ms"] = 90000;
      record["chunks"] = Json{{"mic", 2}, {"system", 3}};
      record["frames"] = 1;
      record["meta"] = Json{{"tool", "lumo-cap"}};
    }
    auto made = create_meeting_folder(dir_ / "queue", name, record, console_);
    EXPECT_TRUE(made.ok());
    return *made;
  }
  // Writes a data file whose body is "<track>-<n>", plus a side file next to it; the stem is
  // padded to six digits (3 → 000003). The default side file gives start_ms (n − 1) × 30000, e.g.
  // 60000 for n = 3, and a speech ratio of 0.42. When side is given, its text is written as is.
  void block(const fs::path& folder, const char* track, int n, const std::string& ext = "ogg",
             std::optional<std::string> side = std::nullopt) {
    const std::string stem = fmt::format("{:06}", n);
    write_text(folder / track / (stem + "." + ext), fmt::format("{}-{}", track, n));
    write_text(folder / track / (stem + ".json"),
               side.value_or(fmt::format(R"({{"content_type":"audio/ogg; codecs=opus","duration_ms":30000,)"
                                         R"("seq":{},"speech_ratio":0.42,"start_ms":{},"track":"{}"}})",
                                         n, (n - 1) * 30000, track)));
  }
  // A frame's stem is its time in ms padded to eight digits (100 → 00000100). Its side file holds
  // the width, height and change ratio that become request headers.
  void frame(const fs::path& folder, int ms) {
    const std::string stem = fmt::format("{:08}", ms);
    write_text(folder / "frames" / (stem + ".jpg"), fmt::format("jpg-{}", ms));
    write_text(folder / "frames" / (stem + ".json"), R"({"changed":0.25,"h":720,"w":1280})");
  }
  // Builds UploadServices from the fake clock, a config-deletion callback that only counts calls
  // and reports success, the captured console and stop_when_unreachable_. The default stop never
  // asks to stop; tests pass their own to end a wait or inject events, since upload_meeting polls
  // it while waiting.
  UploadOutcome run(ScriptedApiClient& client, MeetingFile& m, std::function<bool()> stop = [] { return false; }) {
    const UploadServices env{clock_, [this] {
                          ++config_deletions_;
                          return true;
                        },
                        console_, false, nullptr, nullptr, stop_when_unreachable_};
    return upload_meeting(client, m, stats_, stop, env);
  }

  // When true, a connection failure of the causes tested below ends the run as unreachable instead
  // of being retried.
  bool stop_when_unreachable_ = false;
  FakeClock clock_;
  CapturedConsole console_;
  // Shared by all runs inside one test, so loops that reuse it reset the fields they check.
  UploadStats stats_;
  // Counts how many times the uploader asked for the stored configuration to be deleted.
  int config_deletions_ = 0;
};

// With a null meeting_id the uploader creates the meeting first. The handler snapshots
// meeting.json at the first PUT, which shows the new id and url were saved before any block went
// out. The space in "srv 9" is percent-encoded in later paths.
TEST_F(UploaderTest, CreatesFirstAndSavesTheIdBeforeAnyBlock) {
  auto m = meeting(nullptr, true);
  block(m->folder(), "system", 1);
  const fs::path record = m->record_path();
  Json record_at_first_put;
  ScriptedApiClient client([&](const RecordedRequest& r) {
    if (r.path == "/api/meetings") return ApiResult::ok(201, Json{{"meeting_id", "srv 9"}, {"url", "https://x/m/9"}});
    if (r.method == "PUT" && record_at_first_put.is_null()) record_at_first_put = *json_parse(read_text(record));
    return ApiResult::ok(200, Json::object());
  });
  const UploadOutcome out = run(client, *m);
  EXPECT_EQ(out.kind, UploadOutcome::Kind::kSent);
  EXPECT_EQ(out.url, "https://x/m/9");
  EXPECT_THAT(client.request_lines(), ElementsAre("POST /api/meetings", "PUT /api/meetings/srv%209/chunks/system/1",
                                                  "POST /api/meetings/srv%209/finish"));
  EXPECT_EQ(client.requests()[0].json, initial_record()["create"]);
  EXPECT_EQ(record_at_first_put["meeting_id"], "srv 9");
  EXPECT_EQ(record_at_first_put["url"], "https://x/m/9");
  // Create, one block and finish make three successful requests.
  EXPECT_EQ(stats_.requests_ok.load(), 3u);
}

// Files go out in the order list_pending gives, whatever the side file says. System 1, mic 1 and
// video 1 share key 0; then come the frame at 100 ms, mic 2 at 30000, system 3 at 60000 and the
// frame at 60000. The .part file is never sent, and after the finish the folder is gone.
TEST_F(UploaderTest, SendsEverythingInTimeOrderWithItsHeadersThenFinishesAndDeletesTheFolder) {
  auto m = meeting("m-1", true);
  const fs::path f = m->folder();
  block(f, "system", 3);
  frame(f, 60000);
  frame(f, 100);
  block(f, "system", 1);
  block(f, "mic", 1, "wav", "not json");                                 // invalid side file
  write_text(f / "mic" / "000002.ogg", "mic-2");                          // no side file
  block(f, "video", 1, "mp4", R"({"content_type":"video/mp4","duration_ms":30000,"start_ms":0})");
  write_text(f / "system" / "000004.part", "half");
  ScriptedApiClient client;
  const UploadOutcome out = run(client, *m);

  EXPECT_EQ(out.kind, UploadOutcome::Kind::kSent);
  // No create was made, so there is no url to report.
  EXPECT_FALSE(out.url.has_value());
  EXPECT_THAT(client.request_lines(),
              ElementsAre("PUT /api/meetings/m-1/chunks/system/1", "PUT /api/meetings/m-1/chunks/mic/1",
                          "PUT /api/meetings/m-1/chunks/video/1", "PUT /api/meetings/m-1/frames/100",
                          "PUT /api/meetings/m-1/chunks/mic/2", "PUT /api/meetings/m-1/chunks/system/3",
                          "PUT /api/meetings/m-1/frames/60000", "POST /api/meetings/m-1/finish"));
  const auto reqs = client.requests();
  // A block with a full side file.
  EXPECT_EQ(reqs[0].content_type, "audio/ogg; codecs=opus");
  EXPECT_EQ(reqs[0].headers, (HeaderList{{"X-Lumo-Start-Ms", "0"}, {"X-Lumo-Duration-Ms", "30000"},
                                         {"X-Lumo-Speech-Ratio", "0.42"}}));
  EXPECT_EQ(reqs[0].body, "system-1");
  // Invalid and missing side files: empty headers, no speech ratio, type from the extension.
  EXPECT_EQ(reqs[1].content_type, "audio/wav");
  EXPECT_EQ(reqs[1].headers, (HeaderList{{"X-Lumo-Start-Ms", ""}, {"X-Lumo-Duration-Ms", ""}}));
  EXPECT_EQ(reqs[4].content_type, "audio/ogg; codecs=opus");
  EXPECT_FALSE(reqs[4].has_header("X-Lumo-Speech-Ratio"));
  EXPECT_EQ(reqs[2].content_type, "video/mp4");
  EXPECT_FALSE(reqs[2].has_header("X-Lumo-Speech-Ratio"));
  // A frame.
  EXPECT_EQ(reqs[3].content_type, "image/jpeg");
  EXPECT_EQ(reqs[3].headers, (HeaderList{{"X-Lumo-Width", "1280"}, {"X-Lumo-Height", "720"},
                                         {"X-Lumo-Changed", "0.25"}}));
  EXPECT_EQ(reqs[3].body, "jpg-100");
  // The finish carries the record's end as it is.
  EXPECT_EQ(reqs[7].json, (Json{{"chunks", {{"mic", 2}, {"system", 3}}}, {"duration_ms", 90000},
                                {"ended_at", "2026-12-16T08:00:00.000Z"}, {"frames", 1},
                                {"meta", {{"tool", "lumo-cap"}}}}));

  // bytes_sent counts only PUT bodies; the finish JSON is not included.
  uint64_t body_bytes = 0;
  for (const auto& r : reqs)
    if (r.method == "PUT") body_bytes += r.body.size();
  EXPECT_EQ(stats_.bytes_sent.load(), body_bytes);
  EXPECT_EQ(stats_.requests_ok.load(), 8u);
  EXPECT_FALSE(fs::exists(f));
  EXPECT_TRUE(console_.err_text().empty()) << console_.err_text();
}

// Whether the side file is deleted, replaced by a folder or cut short, the data file is still
// sent, with its content type taken from its extension.
TEST_F(UploaderTest, DataFileWithoutAUsableSideFileIsSentAsWhatItsExtensionSays) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& side)> spoil;
  };
  const Case cases[] = {
      {"missing", [](const fs::path& side) { fs::remove(side); }},
      {"folder", [](const fs::path& side) {
         fs::remove(side);
         fs::create_directories(side / "x");
       }},
      {"damaged", [](const fs::path& side) { write_text(side, "{\"content_ty"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = meeting("m-1", true, c.name);
    block(m->folder(), "video", 1, "mp4");
    block(m->folder(), "mic", 1, "wav");
    block(m->folder(), "system", 1, "ogg");
    // Spoiling runs after block wrote the default side file, so each case starts from a valid one.
    for (const char* track : {"video", "mic", "system"}) c.spoil(m->folder() / track / "000001.json");
    ScriptedApiClient client;
    EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
    const auto reqs = client.requests();
    // Three blocks and the finish.
    ASSERT_EQ(reqs.size(), 4u);
    EXPECT_EQ(reqs[0].path, "/api/meetings/m-1/chunks/system/1");
    EXPECT_EQ(reqs[0].content_type, "audio/ogg; codecs=opus");
    EXPECT_EQ(reqs[1].content_type, "audio/wav");
    EXPECT_EQ(reqs[2].path, "/api/meetings/m-1/chunks/video/1");
    EXPECT_EQ(reqs[2].content_type, "video/mp4") << "a video block is never sent as audio";
  }
}

// The meeting is not ended, so the uploader would keep waiting; the handler sets stop once the
// frame is sent, giving an interrupted outcome after both files are handled. An accepted block and
// its side file move into enviados under the same track. An accepted frame and its side file are
// deleted, and meeting.json stays.
TEST_F(UploaderTest, AcceptedBlocksWaitInEnviadosAndAcceptedFramesAreDeleted) {
  auto m = meeting("m-1", false);
  const fs::path f = m->folder();
  block(f, "system", 1);
  frame(f, 10);
  std::atomic<bool> stop{false};
  ScriptedApiClient client([&](const RecordedRequest& r) {
    if (r.path.ends_with("/frames/10")) stop = true;
    return ApiResult::ok(200, nullptr);
  });
  EXPECT_EQ(run(client, *m, [&] { return stop.load(); }).kind, UploadOutcome::Kind::kInterrupted);
  EXPECT_TRUE(fs::exists(f / "enviados" / "system" / "000001.ogg"));
  EXPECT_TRUE(fs::exists(f / "enviados" / "system" / "000001.json"));
  EXPECT_FALSE(fs::exists(f / "system" / "000001.ogg"));
  EXPECT_FALSE(fs::exists(f / "system" / "000001.json"));
  EXPECT_FALSE(fs::exists(f / "frames" / "00000010.jpg"));
  EXPECT_FALSE(fs::exists(f / "frames" / "00000010.json"));
  EXPECT_TRUE(fs::exists(f / "meeting.json"));
}

// Once the finish succeeds the outcome is sent; failing to delete the folder afterwards does not
// change it. The file ends up under queue/.apagar, and meeting.json is no longer at its old path.
TEST_F(UploaderTest, FolderThatCannotBeDeletedIsStillSent) {
  auto m = meeting("m-1", true);
  const fs::path stuck = m->folder() / "stuck.txt";
  write_text(stuck, "x");
  // The finished folder is first moved out of the queue, then deleted there.
  const fs::path moved = dir_ / "queue" / ".apagar" / "m-1" / "stuck.txt";
  // An immutable file makes the folder undeletable even for root; skipped where that is not
  // available (another file system, no chattr).
  const std::string lock = "chattr +i '" + stuck.string() + "' 2>/dev/null";
  if (std::system(lock.c_str()) != 0) GTEST_SKIP() << "chattr +i is not available here";
  // The guard clears the immutable flag on both possible paths when the test ends, so the temp dir
  // can be removed whether or not the move happened.
  struct Unlock {
    std::string cmd;
    ~Unlock() { (void)std::system(cmd.c_str()); }
  } unlock{"chattr -i '" + stuck.string() + "' '" + moved.string() + "' 2>/dev/null"};
  ScriptedApiClient client;
  EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
  EXPECT_TRUE(fs::exists(moved));
  EXPECT_FALSE(fs::exists(m->record_path()));
}

// A leftover .apagar/m-1 does not block the move. After the run neither the meeting folder nor
// .apagar remains, and the queue is empty.
TEST_F(UploaderTest, FinishedFolderLeavesTheQueueWholeAndNothingIsLeftBehind) {
  auto m = meeting("m-1", true);
  block(m->folder(), "system", 1);
  // Left by an earlier removal of a folder with the same name that was cut short.
  write_text(dir_ / "queue" / ".apagar" / "m-1" / "frames" / "00000001.jpg", "old");
  ScriptedApiClient client;
  EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
  EXPECT_FALSE(fs::exists(m->folder()));
  EXPECT_FALSE(fs::exists(dir_ / "queue" / ".apagar"));
  EXPECT_TRUE(fs::is_empty(dir_ / "queue"));
}

// If the id returned by the create cannot be saved, the run fails before sending anything. No
// block goes out under an id that the record on disk, still null, does not hold. Only the create
// request is made, and every data file stays.
TEST_F(UploaderTest, NewMeetingIdThatCannotBeSavedStopsTheRunAndKeepsEveryFile) {
  auto m = meeting(nullptr, true);
  block(m->folder(), "system", 1);
  frame(m->folder(), 500);
  // The temporary name taken by a directory: every save of meeting.json fails, as on a full
  // or read-only disk.
  fs::create_directories(m->folder() / "meeting.json.tmp" / "x");
  ScriptedApiClient client([](const RecordedRequest& r) {
    if (r.path == "/api/meetings") return ApiResult::ok(200, Json{{"meeting_id", "srv-1"}, {"url", "u"}});
    return ApiResult::ok(200, Json::object());
  });
  const UploadOutcome out = run(client, *m);
  EXPECT_EQ(out.kind, UploadOutcome::Kind::kFailed);
  EXPECT_THAT(out.message, ::testing::StartsWith("não consegui gravar o id da reunião em meeting.json ("));
  EXPECT_THAT(out.message, HasSubstr("meeting.json.tmp"));
  EXPECT_THAT(client.request_lines(), ElementsAre("POST /api/meetings"));
  EXPECT_TRUE(fs::exists(m->folder() / "system" / "000001.ogg"));
  EXPECT_TRUE(fs::exists(m->folder() / "frames" / "00000500.jpg"));
  EXPECT_TRUE(json_parse(read_text(m->record_path()))->at("meeting_id").is_null());
}

// The create body takes client_meeting_id from the record when it lacks one. A value already in
// the body is kept, even if it differs.
TEST_F(UploaderTest, CreateCarriesTheClientMeetingIdEvenForARecordWhoseBodyLacksIt) {
  struct Case {
    const char* name;
    Json create;
    Json want;
  };
  const Case cases[] = {
      {"present", Json{{"client_meeting_id", "c-1"}, {"title", "T"}}, Json{{"client_meeting_id", "c-1"}, {"title", "T"}}},
      {"absent", Json{{"title", "T"}}, Json{{"client_meeting_id", "c-1"}, {"title", "T"}}},
      {"other value kept", Json{{"client_meeting_id", "x"}}, Json{{"client_meeting_id", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty queue, since meeting() always makes queue/m-1.
    fs::remove_all(dir_ / "queue");
    auto m = meeting(nullptr, true);
    m->change([&](Json& r) { r["create"] = c.create; });
    ScriptedApiClient client([](const RecordedRequest& r) {
      if (r.path == "/api/meetings") return ApiResult::ok(200, Json{{"meeting_id", "srv-1"}});
      return ApiResult::ok(200, Json::object());
    });
    EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
    EXPECT_EQ(client.requests().at(0).json, c.want);
  }
}

// Another holder of the folder's envio.lock makes the uploader wait instead of uploading alongside
// it. The waiting message is printed once however often it polls. The check at poll 12 shows
// nothing was sent before the release; polls > 1000 only guards against an endless wait.
TEST_F(UploaderTest, FolderAnotherProcessIsUploadingIsWaitedForAndNeverSentTwice) {
  auto m = meeting("m-1", true);
  block(m->folder(), "system", 1);
  auto other = platform::FileLock::try_lock(m->folder() / "envio.lock");
  ASSERT_TRUE(other.ok()) << other.error().message();
  ASSERT_EQ(other->first, platform::FileLock::Attempt::kLocked);
  ScriptedApiClient client;
  int polls = 0;
  // The other holder lets go after a while; only then does this uploader send anything.
  const UploadOutcome out = run(client, *m, [&] {
    if (++polls == 12) {
      EXPECT_TRUE(client.requests().empty());
      other->second->release();
    }
    return polls > 1000;
  });
  EXPECT_EQ(out.kind, UploadOutcome::Kind::kSent);
  EXPECT_EQ(console_.err_count("outro processo está enviando esta reunião; aguardando\n"), 1u);
  EXPECT_THAT(client.request_lines(),
              ElementsAre("PUT /api/meetings/m-1/chunks/system/1", "POST /api/meetings/m-1/finish"));
}

TEST_F(UploaderTest, HugeMissingListIsHandledLinearlyAndStopsWhenAsked) {
  auto m = meeting("m-1", true);
  block(m->folder(), "system", 1);
  block(m->folder(), "system", 2);
  Json numbers = Json::array();
  // n % 150000 + 1 runs through 1..150000 and then the same numbers again, so the finish answer
  // lists 300000 entries.
  for (uint64_t n = 0; n < 300'000; ++n) numbers.push_back(n % 150'000 + 1);
  bool finished = false;
  ScriptedApiClient client([&](const RecordedRequest& r) {
    if (!r.path.ends_with("/finish")) return ApiResult::ok(200, Json::object());
    finished = true;
    return ApiResult::ok(200, Json{{"missing", {{"system", numbers}}}});
  });
  // Asked to stop while the answer is being worked through: the folder stays.
  int polls_after_finish = 0;
  // Stop is honoured while the missing list is still being worked through: the run ends
  // interrupted and the folder stays.
  const UploadOutcome stopped = run(client, *m, [&] { return finished && ++polls_after_finish > 3; });
  EXPECT_EQ(stopped.kind, UploadOutcome::Kind::kInterrupted);
  EXPECT_TRUE(fs::exists(m->record_path()));

  // Left alone: the two blocks that exist are sent again, each once; the rest are lost.
  fs::remove_all(dir_ / "queue");
  auto again = meeting("m-1", true);
  block(again->folder(), "system", 1);
  block(again->folder(), "system", 2);
  int finishes = 0;
  ScriptedApiClient second([&](const RecordedRequest& r) {
    if (!r.path.ends_with("/finish") || ++finishes > 1) return ApiResult::ok(200, Json::object());
    return ApiResult::ok(200, Json{{"missing", {{"system", numbers}}}});
  });
  EXPECT_EQ(run(second, *again).kind, UploadOutcome::Kind::kSent);
  EXPECT_EQ(console_.err_count("\na nuvem pediu 2 bloco(s) de novo; reenviando\n"), 1u);
  EXPECT_THAT(console_.err_text(), HasSubstr("aqui: system 3, system 4, "));
  // Two PUTs, a finish, two resent PUTs and a second finish.
  EXPECT_EQ(second.request_lines().size(), 6u);
}

// try_lock returns ok with kBusy and a null owner when the file is already locked, even by the
// same process. Failing to open the file is an error instead. The lock is given up by release() or
// by destroying its owner.
TEST(UploadLock, OneHolderAtATimeUntilReleased) {
  // A random suffix keeps separate runs from sharing the directory.
  const fs::path dir = fs::temp_directory_path() / fmt::format("lumo-lock-{}", std::random_device()());
  fs::create_directories(dir);
  const fs::path path = dir / "envio.lock";
  auto first = platform::FileLock::try_lock(path);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->first, platform::FileLock::Attempt::kLocked);
  // A second open of the same file is refused, even in the same process.
  auto second = platform::FileLock::try_lock(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->first, platform::FileLock::Attempt::kBusy);
  EXPECT_EQ(second->second, nullptr);
  first->second->release();
  EXPECT_FALSE(first->second->held());
  auto third = platform::FileLock::try_lock(path);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->first, platform::FileLock::Attempt::kLocked);
  third->second.reset();  // dropping the owner releases it too
  auto fourth = platform::FileLock::try_lock(path);
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(fourth->first, platform::FileLock::Attempt::kLocked);
  fourth->second.reset();
  EXPECT_FALSE(platform::FileLock::try_lock(dir / "no-such-folder" / "envio.lock").ok());
  fs::remove_all(dir);
}

// A 422 for block 1 is not retried. The data file is renamed to .recusado next to its side file
// and the error is printed once. Block 2 and the finish still go out, and the outcome is sent.
TEST_F(UploaderTest, RefusedBlockBecomesRecusadoAndTheRestStillGoesOut) {
  auto m = meeting("m-1", true);
  const fs::path f = m->folder();
  block(f, "system", 1);
  block(f, "system", 2);
  // The folder is copied when the finish arrives, so the refused file can be looked at.
  const fs::path kept = dir_ / "kept";
  ScriptedApiClient client([&](const RecordedRequest& r) {
    if (r.path.ends_with("/system/1")) return ApiResult::rejected(422, "bloco inválido");
    // The folder is removed after a successful finish, so it is copied at the finish to inspect
    // what the rejection left.
    if (r.path.ends_with("/finish")) fs::copy(f, kept, fs::copy_options::recursive);
    return ApiResult::ok(200, Json::object());
  });
  EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
  EXPECT_THAT(client.request_lines(),
              ElementsAre("PUT /api/meetings/m-1/chunks/system/1", "PUT /api/meetings/m-1/chunks/system/2",
                          "POST /api/meetings/m-1/finish"));
  EXPECT_EQ(console_.err_text(), fmt::format("\nenvio recusado ({}): HTTP 422: bloco inválido\n",
                                      (f / "system" / "000001.ogg").string()));
  EXPECT_TRUE(fs::exists(kept / "system" / "000001.recusado"));
  EXPECT_TRUE(fs::exists(kept / "system" / "000001.json"));
  EXPECT_TRUE(fs::exists(kept / "enviados" / "system" / "000002.ogg"));
}

// When a directory already holds the .recusado name the rename fails, yet the rejected block is
// still not sent again: one PUT, then the finish.
TEST_F(UploaderTest, RefusedFileThatCannotBeRenamedIsNotSentAgain) {
  auto m = meeting("m-1", true);
  const fs::path f = m->folder();
  block(f, "system", 1);
  fs::create_directories(f / "system" / "000001.recusado" / "occupied");
  ScriptedApiClient client([](const RecordedRequest& r) {
    if (r.method == "PUT") return ApiResult::rejected(400, "não");
    return ApiResult::ok(200, Json::object());
  });
  EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
  EXPECT_THAT(client.request_lines(),
              ElementsAre("PUT /api/meetings/m-1/chunks/system/1", "POST /api/meetings/m-1/finish"));
}

// Junk entries (-1, "3", 1.5) are ignored, and the repeated 2 counts once. Each finish answer
// starts one resend round of system 2, for at most three rounds, so there are four finishes in
// all. System 9 exists nowhere and is warned about after every finish. The outcome is still sent
// and the folder deleted.
TEST_F(UploaderTest, MissingBlocksAreResentAndLostOnesWarnedAboutForAtMostThreeRounds) {
  auto m = meeting("m-1", true);
  const fs::path f = m->folder();
  block(f, "system", 1);
  block(f, "system", 2);
  block(f, "mic", 1);
  // The service keeps asking for system 2 (which exists) and system 9 (which never did);
  // junk members are skipped, a repeated number is one block.
  ScriptedApiClient client([](const RecordedRequest& r) {
    if (r.path.ends_with("/finish"))
      return ApiResult::ok(200, Json{{"missing", {{"system", {2, 9, 2, -1, "3", 1.5}}, {"video", {1}}}}});
    return ApiResult::ok(200, Json::object());
  });
  EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
  const std::vector<std::string> round{"PUT /api/meetings/m-1/chunks/system/2", "POST /api/meetings/m-1/finish"};
  std::vector<std::string> want{"PUT /api/meetings/m-1/chunks/system/1", "PUT /api/meetings/m-1/chunks/mic/1",
                                "PUT /api/meetings/m-1/chunks/system/2", "POST /api/meetings/m-1/finish"};
  // The first pass sends three blocks and a finish; three rounds of resend plus finish follow, ten
  // requests in all.
  for (int i = 0; i < 3; ++i) want.insert(want.end(), round.begin(), round.end());
  EXPECT_EQ(client.request_lines(), want);
  EXPECT_EQ(console_.err_count("\na nuvem pediu 1 bloco(s) de novo; reenviando\n"), 3u);
  EXPECT_EQ(console_.err_count("\naviso: a nuvem não tem estes blocos e eles não existem mais aqui: system 9\n"), 4u);
  EXPECT_FALSE(fs::exists(f));
}

// A second finish answering "missing": null means nothing is missing, so there is one resend
// round. An empty array for system asks for nothing and adds no warning.
TEST_F(UploaderTest, ResendStopsAsSoonAsTheServiceHasEverything) {
  auto m = meeting("m-1", true);
  block(m->folder(), "mic", 4);
  int finishes = 0;
  ScriptedApiClient client([&](const RecordedRequest& r) {
    if (r.path.ends_with("/finish") && ++finishes == 1)
      return ApiResult::ok(200, Json{{"missing", {{"mic", {4}}, {"system", Json::array()}}}});
    return ApiResult::ok(200, Json{{"missing", nullptr}});
  });
  EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
  EXPECT_THAT(client.request_lines(),
              ElementsAre("PUT /api/meetings/m-1/chunks/mic/4", "POST /api/meetings/m-1/finish",
                          "PUT /api/meetings/m-1/chunks/mic/4", "POST /api/meetings/m-1/finish"));
  // Start-Ms 90000 is (4 − 1) × 30000 from the block's side file, so the resent block is read
  // again with its side file, not rebuilt from the number.
  EXPECT_EQ(client.requests()[2].headers[0], (std::pair<std::string, std::string>{"X-Lumo-Start-Ms", "90000"}));
  EXPECT_EQ(console_.err_count("aviso"), 0u);
}

// With no data files the finish goes out at once.
TEST_F(UploaderTest, EmptyEndedMeetingGoesStraightToFinish) {
  auto m = meeting("m-1", true);
  ScriptedApiClient client;
  EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
  EXPECT_THAT(client.request_lines(), ElementsAre("POST /api/meetings/m-1/finish"));
}

// A 401 from the create, a block or the finish ends the run as token rejected. The config-deletion
// callback runs once, stats_.token_rejected is set and the folder is kept. The create case uses a
// null id so that the create request is actually made.
TEST_F(UploaderTest, UnauthorizedAnywhereDeletesTheConfigAndKeepsTheFolder) {
  for (const char* failing : {"/api/meetings", "/chunks/system/1", "/finish"}) {
    SCOPED_TRACE(failing);
    fs::remove_all(dir_ / "queue");
    config_deletions_ = 0;
    stats_.token_rejected = false;
    auto m = meeting(std::string(failing) == "/api/meetings" ? Json(nullptr) : Json("m-1"), true);
    block(m->folder(), "system", 1);
    ScriptedApiClient client([&](const RecordedRequest& r) {
      if (r.path.ends_with(failing)) return ApiResult::unauthorized();
      return ApiResult::ok(200, Json{{"meeting_id", "m-1"}});
    });
    EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kTokenRejected);
    EXPECT_EQ(config_deletions_, 1);
    EXPECT_TRUE(stats_.token_rejected.load());
    EXPECT_TRUE(fs::exists(m->record_path()));
  }
}

// Each of these ends the run as failed with the message shown, and the folder stays: a rejected
// create, a create answer whose meeting_id is missing, numeric or empty, and a rejected finish.
// The unused ApiResult slot is default-constructed and never returned.
TEST_F(UploaderTest, PermanentFailuresEndTheRunAndKeepTheFolder) {
  struct Case {
    const char* name;
    bool has_id;
    ApiResult create;
    ApiResult finish;
    const char* message;
  };
  const Case cases[] = {
      {"create refused", false, ApiResult::rejected(400, "ruim"), {}, "criar reunião: HTTP 400: ruim"},
      {"create without id", false, ApiResult::ok(201, Json{{"url", "u"}}), {}, "resposta sem meeting_id"},
      {"create with a numeric id", false, ApiResult::ok(201, Json{{"meeting_id", 7}}), {}, "resposta sem meeting_id"},
      {"create with an empty id", false, ApiResult::ok(201, Json{{"meeting_id", ""}}), {}, "resposta sem meeting_id"},
      {"finish refused", true, {}, ApiResult::rejected(409, "já finalizada"), "finish: HTTP 409: já finalizada"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "queue");
    auto m = meeting(c.has_id ? Json("m-1") : Json(nullptr), true);
    block(m->folder(), "system", 1);
    ScriptedApiClient client([&](const RecordedRequest& r) {
      if (r.path == "/api/meetings") return c.create;
      if (r.path.ends_with("/finish")) return c.finish;
      return ApiResult::ok(200, nullptr);
    });
    const UploadOutcome out = run(client, *m);
    EXPECT_EQ(out.kind, UploadOutcome::Kind::kFailed);
    EXPECT_EQ(out.message, c.message);
    EXPECT_TRUE(fs::exists(m->record_path()));
  }
}

// With stop_when_unreachable set, a transient failure caused by "cannot connect" or "no HTTP
// library" ends the run as unreachable after one try. It reports that cause and message and keeps
// the block. Other transient failures, and any failure when the flag is clear, are retried, so the
// create succeeds on the third try.
TEST_F(UploaderTest, NoLibraryOrNothingListeningEndsAFlushAtOnceWhileARecordingKeepsTrying) {
  using Cause = ApiResult::Cause;
  struct Case {
    const char* name;
    Cause cause;
    bool stop_when_unreachable;
    UploadOutcome::Kind outcome;
    size_t creates;
  };
  const Case cases[] = {
      {"flush, cannot connect", Cause::kCannotConnect, true, UploadOutcome::Kind::kUnreachable, 1},
      {"flush, no libcurl", Cause::kNoHttpLibrary, true, UploadOutcome::Kind::kUnreachable, 1},
      {"flush, timeout", Cause::kNone, true, UploadOutcome::Kind::kSent, 3},
      {"recording, cannot connect", Cause::kCannotConnect, false, UploadOutcome::Kind::kSent, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "queue");
    auto m = meeting(nullptr, true);
    block(m->folder(), "system", 1);
    stop_when_unreachable_ = c.stop_when_unreachable;
    size_t creates = 0;
    ScriptedApiClient client([&](const RecordedRequest& r) {
      if (r.path == "/api/meetings" && ++creates <= 2) return ApiResult::transient(c.cause, "sem saída");
      if (r.path == "/api/meetings") return ApiResult::ok(201, Json{{"meeting_id", "m-1"}});
      return ApiResult::ok(200, Json::object());
    });
    const UploadOutcome out = run(client, *m);
    EXPECT_EQ(out.kind, c.outcome);
    EXPECT_EQ(creates, c.creates);
    if (out.kind == UploadOutcome::Kind::kUnreachable) {
      EXPECT_EQ(out.cause, c.cause);
      EXPECT_EQ(out.message, "sem saída");
      EXPECT_TRUE(fs::exists(m->folder() / "system" / "000001.ogg"));
    }
  }
}

// Each retry doubles the wait from 1 s up to a 60 s cap, and the schedule restarts at 1 s for the
// next file. Block 1's nine failures wait 1+2+4+8+16+32+60+60+60 = 243 s and block 2's three wait
// 1+2+4 = 7 s, 250 s in all. A repeated error text is not printed again, so the second 503 is
// silent and "timeout" appears with its 4 s wait.
TEST_F(UploaderTest, BackOffDoublesToSixtySecondsAndPrintsEachDistinctErrorOnce) {
  auto m = meeting("m-1", true);
  block(m->folder(), "system", 1);
  block(m->folder(), "system", 2);
  // system/1: nine connection failures, then Ok. system/2: two 503s, one different error,
  // then Ok. The finish: Ok.
  int block1 = 0, block2 = 0;
  ScriptedApiClient client([&](const RecordedRequest& r) {
    if (r.path.ends_with("/system/1") && block1++ < 9) return ApiResult::transient("connection refused");
    if (r.path.ends_with("/system/2")) {
      ++block2;
      if (block2 <= 2) return ApiResult::transient("HTTP 503 ", 503);
      if (block2 == 3) return ApiResult::transient("timeout");
    }
    return ApiResult::ok(200, Json::object());
  });
  EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);

  // Every wait is made of steps of at most 200 ms; together they follow the schedule.
  int64_t ms = 0;
  for (auto s : clock_.sleeps()) {
    // Waits are cut into steps so that stop is checked at least every 200 ms.
    EXPECT_LE(s, 200ms);
    ms += s.count();
  }
  EXPECT_EQ(ms, (1 + 2 + 4 + 8 + 16 + 32 + 60 + 60 + 60 + 1 + 2 + 4) * 1000);
  EXPECT_EQ(console_.err_text(), "\nenvio: connection refused; nova tentativa em 1 s\n"
                          "\nenvio: HTTP 503 ; nova tentativa em 1 s\n"
                          "\nenvio: timeout; nova tentativa em 4 s\n");
  // The last request succeeded, so the offline flag is clear again.
  EXPECT_FALSE(stats_.offline.load());
}

// stats_.offline is set by a transient failure and is still set during the retry; the success that
// follows clears it.
TEST_F(UploaderTest, OfflineFlagFollowsTheLastOutcome) {
  auto m = meeting("m-1", true);
  block(m->folder(), "system", 1);
  bool offline_during_second_try = false;
  int tries = 0;
  ScriptedApiClient client([&](const RecordedRequest&) {
    if (++tries == 1) return ApiResult::transient("down");
    if (tries == 2) offline_during_second_try = stats_.offline.load();
    return ApiResult::ok(200, Json::object());
  });
  EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
  EXPECT_TRUE(offline_during_second_try);
  EXPECT_FALSE(stats_.offline.load());
}

// Stop is polled after every sleep step, so a stop that turns true at 600 ms ends the run with
// exactly 600 ms slept. This holds in a retry wait (one failing block in an ended meeting) and in
// the poll for new files (an open meeting with none). At most the one failing request is made, and
// the folder stays.
TEST_F(UploaderTest, StopIsSeenWithinOneStepOfAnyWait) {
  struct Case {
    const char* name;
    bool ended;
    bool fail;
  };
  for (const Case c : {Case{"retry wait", true, true}, Case{"waiting for more files", false, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "queue");
    auto m = meeting("m-1", c.ended);
    if (c.fail) block(m->folder(), "system", 1);
    FakeClock& clock = clock_;
    const auto start = clock.total_slept();
    ScriptedApiClient client([&](const RecordedRequest&) { return ApiResult::transient("down"); });
    // Stop 600 ms into the waiting (the retry wait of 1 s, or the 1 s poll for new files).
    const UploadOutcome out = run(client, *m, [&] { return clock.total_slept() - start >= 600ms; });
    EXPECT_EQ(out.kind, UploadOutcome::Kind::kInterrupted);
    EXPECT_EQ(clock.total_slept() - start, 600ms);
    EXPECT_LE(client.requests().size(), 1u);
    EXPECT_TRUE(fs::exists(m->record_path()));
  }
}

// An open meeting is polled for new files. The block written at poll 7 is sent, and the finish
// goes out only after finalise at poll 20 records an end.
TEST_F(UploaderTest, RecordingMeetingIsNeverFinishedAndNewFilesArePickedUp) {
  auto m = meeting("m-1", false);
  ScriptedApiClient client;
  int polls = 0;
  // The session writes a block while the uploader waits, then ends the record.
  const auto stop = [&] {
    ++polls;
    if (polls == 7) block(m->folder(), "system", 1);
    if (polls == 20) m->finalise("2026-12-16T08:00:00.000Z", 30000, Json{{"mic", 0}, {"system", 1}}, 0, 0, nullptr);
    return polls > 1000;
  };
  EXPECT_EQ(run(client, *m, stop).kind, UploadOutcome::Kind::kSent);
  EXPECT_THAT(client.request_lines(),
              ElementsAre("PUT /api/meetings/m-1/chunks/system/1", "POST /api/meetings/m-1/finish"));
}

// A read error on a data file counts as transient: nothing is sent, the message is printed once
// across all retries, and the offline flag is set.
TEST_F(UploaderTest, UnreadableDataFileIsRetriedAsTransient) {
  // The queue never reads through a link, so a mode-000 block is the way to make a read fail;
  // under root that needs the permission override dropped first.
  const NoPermissionOverride no_override;
  if (!no_override.in_effect()) GTEST_SKIP() << "cannot drop the permission override here";
  auto m = meeting("m-1", true);
  block(m->folder(), "system", 1);
  fs::permissions(m->folder() / "system" / "000001.ogg", fs::perms::none);
  ScriptedApiClient client;
  int polls = 0;
  const UploadOutcome out = run(client, *m, [&] { return ++polls > 30; });
  EXPECT_EQ(out.kind, UploadOutcome::Kind::kInterrupted);
  EXPECT_TRUE(client.requests().empty());
  EXPECT_EQ(console_.err_count(fmt::format("\nenvio: ler {}: Permission denied; nova tentativa em 1 s\n",
                                           (m->folder() / "system" / "000001.ogg").string())),
            1u);
  EXPECT_TRUE(stats_.offline.load());
}

// A linked data file, dangling or pointing outside, is warned about once and never sent. A linked
// enviados is not used as the destination for an accepted block, so the outside folder stays empty
// and the outside file untouched.
TEST_F(UploaderTest, LinksInTheMeetingFolderAreWarnedAboutOnceAndNeverSentMovedOrFollowed) {
  auto m = meeting("m-1", true);
  write_text(dir_ / "outside" / "secret.ogg", "segredo");
  fs::create_directories(dir_ / "outside" / "sent");
  fs::create_symlink(dir_ / "gone.ogg", m->folder() / "system" / "000001.ogg");
  fs::create_symlink(dir_ / "outside" / "secret.ogg", m->folder() / "system" / "000002.ogg");
  fs::create_symlink(dir_ / "outside" / "sent", m->folder() / "enviados");
  block(m->folder(), "mic", 1);
  ScriptedApiClient client;
  EXPECT_EQ(run(client, *m).kind, UploadOutcome::Kind::kSent);
  EXPECT_THAT(client.request_lines(), ElementsAre("PUT /api/meetings/m-1/chunks/mic/1", "POST /api/meetings/m-1/finish"));
  EXPECT_EQ(read_text(dir_ / "outside" / "secret.ogg"), "segredo");
  EXPECT_TRUE(fs::is_empty(dir_ / "outside" / "sent"));
  for (const char* name : {"system/000001.ogg", "system/000002.ogg"}) {
    EXPECT_EQ(console_.err_count(fmt::format("\naviso: {} não é um arquivo ou pasta comum (link?); ignorado\n",
                                             (m->folder() / name).string())),
              1u)
        << name;
  }
}

// report_outcome writes sent outcomes to standard output, with the url when known, and all others
// to the error stream. The interrupted message counts the pending files in the folder; a block and
// a frame give 2. The folder has no meeting.json, which the report does not need.
TEST_F(UploaderTest, ReportedOutcomes) {
  const fs::path folder = dir_ / "q" / "m-1";
  write_text(folder / "system" / "000001.ogg", "x");
  write_text(folder / "frames" / "00000001.jpg", "x");
  struct Case {
    UploadOutcome outcome;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {UploadOutcome::sent("https://x/m"), "reunião enviada: https://x/m\n", ""},
      {UploadOutcome::sent(std::nullopt), "reunião enviada\n", ""},
      {UploadOutcome::token_rejected(), "",
       "o servidor recusou o token deste dispositivo (401): rode lumo-cap login e depois lumo-cap flush\n"},
      {UploadOutcome::interrupted(), "",
       fmt::format("envio interrompido: 2 arquivo(s) na fila em {}; rode lumo-cap flush quando houver rede\n",
                   folder.string())},
      {UploadOutcome::failed("resposta sem meeting_id"), "",
       fmt::format("envio falhou: resposta sem meeting_id (fila mantida em {})\n", folder.string())},
  };
  for (const Case& c : cases) {
    CapturedConsole console;
    report_outcome(c.outcome, folder, console);
    EXPECT_EQ(console.out_text(), c.out);
    EXPECT_EQ(console.err_text(), c.err);
  }
}

}  // namespace
}  // namespace lumo
