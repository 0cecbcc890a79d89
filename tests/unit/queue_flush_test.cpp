/*
 * Exercises flush_queue over a temporary queue folder of meeting folders, each holding
 * meeting.json and numbered audio blocks. FlushTest builds those folders with a chosen age, runs
 * the flush with a fake clock and a captured console, and gives it a client factory whose clients
 * forward every request to one ScriptedApiClient, so requests and answers outlive the flush. The
 * tests check which folders are sent and removed, which are skipped, recovered or kept, the
 * returned status text and the console lines. The last two tests check the progress text and how
 * the progress line makes way for other messages.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "core/text.h"
#include "platform/file_lock.h"
#include "queue/flush.h"
#include "queue/flush_progress.h"
#include "spool/meeting_file.h"
#include "support/fake_clock.h"
#include "support/scripted_api_client.h"
#include "unit/queue_fixture.h"

namespace lumo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::CapturedConsole;
using testing::CapturingConsole;
using testing::read_text;
using testing::RecordedRequest;
using testing::ScriptedApiClient;
using testing::FakeClock;
using testing::write_text;
namespace fs = std::filesystem;

// A fixed instant with whole seconds, so file times survive any file-system granularity.
const std::chrono::system_clock::time_point kNow = std::chrono::system_clock::time_point(1'797'000'000s);

class FlushTest : public testing::TempFolderTest {
 protected:
  fs::path queue() const { return dir_ / "queue"; }

  // A meeting folder with one system block; `age` is how long ago meeting.json was written.
  fs::path folder(const std::string& name, bool ended, std::chrono::seconds age, Json chunks = Json{{"mic", 0}, {"system", 1}},
                  Json meta = nullptr) {
    // An unended meeting keeps ended_at and duration_ms null; ended ones are sent whatever their
    // age.
    Json record{{"chunks", std::move(chunks)}, {"client_meeting_id", name}, {"create", {{"title", name}}},
                {"duration_ms", nullptr},      {"ended_at", nullptr},       {"frames", 0},
                {"meeting_id", name},          {"meta", std::move(meta)},   {"url", "https://x/" + name}};
    if (ended) {
      record["ended_at"] = "2026-12-16T08:00:00.000Z";
      record["duration_ms"] = 30000;
    }
    const fs::path f = queue() / name;
    write_text(f / "meeting.json", json_pretty(record));
    write_text(f / "system" / "000001.ogg", "audio-" + name);
    // Set last, after both writes, because the age is read from meeting.json's write time; a
    // negative age puts that time in the future.
    set_age(f, age);
    return f;
  }
  void set_age(const fs::path& f, std::chrono::seconds age) {
    fs::last_write_time(f / "meeting.json", std::chrono::file_clock::from_sys(kNow - age));
  }

  Status flush(const SignedInClientFactory& factory, const CancelCheck& cancelled = [] { return false; }) {
    // The second service only counts its calls and reports success; the 401 test expects it to be
    // called exactly once.
    const FlushServices env{clock_, [this] {
                         ++config_deletions_;
                         return true;
                       },
                       console_};
    return flush_queue(queue(), factory, cancelled, env);
  }
  // The flush owns the client it is given; this one answers through the test's own.
  class Forwarding : public ApiClient {
   public:
    explicit Forwarding(ScriptedApiClient& to) : to_(to) {}
    const std::string& base_url() const override { return to_.base_url(); }
    ApiResult get(const std::string& p) override { return to_.get(p); }
    ApiResult post_json(const std::string& p, const Json& v) override { return to_.post_json(p, v); }
    ApiResult put_bytes(const std::string& p, const std::string& ct, const HeaderList& h,
                        const std::string& b) override {
      return to_.put_bytes(p, ct, h, b);
    }

   private:
    // Bound to the fixture's client, which must outlive every Forwarding the factory hands out.
    ScriptedApiClient& to_;
  };
  SignedInClientFactory factory_of(ScriptedApiClient::Handler handler = {}) {
    client_.set_handler(std::move(handler));
    // Each call yields a new Forwarding, so whatever the flush does with its client, requests
    // still land in client_ with the handler set above.
    return [this] { return std::make_shared<Forwarding>(client_); };
  }
  std::vector<std::string> all_requests() const { return client_.request_lines(); }

  FakeClock clock_{kNow};
  CapturedConsole console_;
  int config_deletions_ = 0;
  ScriptedApiClient client_;
};

TEST_F(FlushTest, EmptyOrMissingQueueSucceedsWithoutLogin) {
  // The null factory is never called here, and a folder without meeting.json or a loose file does
  // not count as a meeting, so both runs print the empty-queue line.
  EXPECT_TRUE(flush(nullptr).ok());
  fs::create_directories(queue() / "not-a-meeting");
  write_text(queue() / "stray.txt", "x");
  EXPECT_TRUE(flush([] { return nullptr; }).ok());
  EXPECT_EQ(console_.out_text(), "fila vazia\nfila vazia\n");
}

TEST_F(FlushTest, WithoutLoginItFails) {
  folder("m-1", true, 500s);
  const Status s = flush([] { return nullptr; });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "sem login: rode lumo-cap login antes do flush");
  EXPECT_TRUE(fs::exists(queue() / "m-1"));
}

TEST_F(FlushTest, SendsEveryEndedFolderAndReportsEach) {
  folder("m-1", true, 500s);
  folder("m-2", true, 10s);  // ended: its age does not matter
  const Status s = flush(factory_of());
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_FALSE(fs::exists(queue() / "m-1"));
  EXPECT_FALSE(fs::exists(queue() / "m-2"));
  for (const char* name : {"m-1", "m-2"}) {
    EXPECT_THAT(console_.out_text(), HasSubstr(fmt::format("reunião enviada: https://x/{}\n", name)));
    EXPECT_EQ(console_.err_count(fmt::format("{}: 1 arquivo(s) pendente(s)\n", name)), 1u);
  }
  // Each tiny block rounds to 0,0 MB, so both reports show that same figure.
  EXPECT_EQ(console_.err_count("  0,0 MB enviados\n"), 2u);
}

TEST_F(FlushTest, FolderWrittenUnderTwoMinutesAgoIsLeftAloneAndAnOlderOneRecovered) {
  const fs::path young = folder("young", false, 119s);
  const std::string young_record = read_text(young / "meeting.json");
  // The record says five system blocks but only one file exists: one PUT is made, yet the duration
  // follows the record, 5 × 30 s = 150000 ms, and ended_at is the file time, kNow − 120 s.
  const fs::path old = folder("old", false, 120s, Json{{"mic", 3}, {"system", 5}}, Json{{"tool", "lumo-cap"}});
  Json finish_body;
  const Status s = flush(factory_of([&](const RecordedRequest& r) {
    if (r.path.ends_with("/finish")) finish_body = r.json;
    return ApiResult::ok(200, Json::object());
  }));
  ASSERT_TRUE(s.ok()) << s.error().message();
  // 119 s is under the two-minute mark, so this unended folder is taken as still recording and its
  // record is not rewritten.
  EXPECT_EQ(console_.err_count(fmt::format("{}: parece estar gravando agora; pulando\n", young.string())), 1u);
  EXPECT_EQ(read_text(young / "meeting.json"), young_record);
  EXPECT_THAT(all_requests(), ::testing::ElementsAre("PUT /api/meetings/old/chunks/system/1",
                                                     "POST /api/meetings/old/finish"));
  EXPECT_EQ(finish_body["duration_ms"], 150000);
  EXPECT_EQ(finish_body["ended_at"], timestamp_text(kNow - 120s));
  EXPECT_EQ(finish_body["meta"], (Json{{"recovered", true}, {"tool", "lumo-cap"}}));
  EXPECT_FALSE(fs::exists(old));
}

TEST_F(FlushTest, RecoveryFillsEveryKindOfRecord) {
  struct Case {
    const char* name;
    Json chunks;
    Json meta;
    uint64_t duration_ms;
    Json want_meta;
  };
  // Duration is the larger of the mic and system counts at 30 s each: 4 and 2 give 120000.
  // Negative or string counts and missing chunks give 0; a meta that is not an object is kept
  // under original, and recovered is added.
  const Case cases[] = {
      {"mic longer", Json{{"mic", 4}, {"system", 2}}, nullptr, 120000, Json{{"recovered", true}}},
      {"junk counts", Json{{"mic", -3}, {"system", "9"}}, nullptr, 0, Json{{"recovered", true}}},
      {"no chunks", nullptr, Json{{"a", 1}}, 0, Json{{"a", 1}, {"recovered", true}}},
      {"string meta", Json{{"system", 1}}, "texto", 30000, Json{{"original", "texto"}, {"recovered", true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case reuses dir_ as the meeting folder; it holds no block files, so only the record's
    // counts matter.
    MeetingFile m(dir_, Json{{"chunks", c.chunks}, {"ended_at", nullptr}, {"meta", c.meta}}, console_);
    recover_meeting(m, kNow);
    EXPECT_EQ(m.get("duration_ms"), c.duration_ms);
    EXPECT_EQ(m.get("meta"), c.want_meta);
    EXPECT_EQ(m.get("ended_at"), timestamp_text(kNow));
    // Read back from disk to show recovery saves the record, not only the copy in memory.
    EXPECT_EQ(json_parse(read_text(dir_ / "meeting.json"))->at("ended_at"), timestamp_text(kNow));
  }
}

TEST_F(FlushTest, RecoveryCountsWhatTheFolderHoldsSentOrNot) {
  // meeting.json lags: it still says one block per track and no frames.
  for (const char* name : {"system/000001.ogg", "enviados/system/000002.ogg", "system/000003.part",
                           "system/000004.recusado", "system/000005.json", "mic/000001.wav", "video/000001.mp4",
                           "enviados/video/000002.mp4", "video/000003.mp4.part", "frames/00000100.jpg",
                           "frames/00000200.json", "enviados/frames/00000050.json",
                           "enviados/frames/00000060.json", "enviados/frames/notes.txt"})
    write_text(dir_ / name, "x");
  MeetingFile m(dir_, Json{{"chunks", Json{{"mic", 1}, {"system", 1}}}, {"ended_at", nullptr}, {"frames", 0}},
                console_);
  recover_meeting(m, kNow);
  // Blocks count from both the track folder and enviados, so system is 2 and video 2; .part,
  // .recusado and .json files are not blocks. Frames count only .json files in frames and
  // enviados/frames, giving 3, and duration is 2 × 30 s = 60000.
  EXPECT_EQ(m.get("chunks"), (Json{{"mic", 1}, {"system", 2}, {"video", 2}}));
  EXPECT_EQ(m.get("frames"), 3);
  EXPECT_EQ(m.get("duration_ms"), 60000);
  EXPECT_EQ(json_parse(read_text(dir_ / "meeting.json"))->at("frames"), 3);
}

TEST_F(FlushTest, FolderFromTheFutureIsTreatedAsRecording) {
  // A negative age dates meeting.json 30 s after kNow.
  folder("future", false, -30s);
  ASSERT_TRUE(flush(factory_of()).ok());
  EXPECT_EQ(console_.err_count("parece estar gravando agora; pulando"), 1u);
  EXPECT_TRUE(all_requests().empty());
}

TEST_F(FlushTest, DamagedRecordIsReportedAndLeftAloneWhileTheOthersAreSent) {
  struct Case {
    const char* name;
    std::string record;
    const char* error;
  };
  const Case cases[] = {
      {"not JSON", "{\"ended_at\": ", "parse error"},
      {"not an object", "[1, 2]", "o registro da reunião não é um objeto JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture is shared across cases, so the queue and console are reset before each one.
    fs::remove_all(queue());
    console_.clear();
    // Both folders in one queue; whichever the listing gives first, the sound one is sent.
    const fs::path bad = folder("bad", true, 500s);
    write_text(bad / "meeting.json", c.record);
    const fs::path good = folder("good", true, 500s);
    const Status s = flush(factory_of());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().message(), "1 reunião(ões) continuam na fila");
    EXPECT_FALSE(fs::exists(good));
    EXPECT_EQ(console_.err_count(fmt::format("{}: registro danificado, pasta mantida como está: ", bad.string())), 1u);
    EXPECT_THAT(console_.err_text(), HasSubstr((bad / "meeting.json").string()));
    EXPECT_THAT(console_.err_text(), HasSubstr(c.error));
    EXPECT_EQ(read_text(bad / "meeting.json"), c.record);
    // The lock file taken for the damaged folder is gone afterwards, and its block is untouched.
    EXPECT_FALSE(fs::exists(bad / "envio.lock"));
    EXPECT_TRUE(fs::exists(bad / "system" / "000001.ogg"));
  }
}

TEST_F(FlushTest, FolderAnotherProcessIsUploadingIsSkippedAndCountedAsQueued) {
  const fs::path busy = folder("busy", true, 500s);
  const fs::path free = folder("free", true, 500s);
  // Held by the test until it ends, so the flush cannot take this folder's lock.
  auto other = platform::FileLock::try_lock(busy / "envio.lock");
  ASSERT_TRUE(other.ok() && other->first == platform::FileLock::Attempt::kLocked);
  const Status s = flush(factory_of());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "1 reunião(ões) continuam na fila");
  EXPECT_EQ(console_.err_count(fmt::format("{}: outro processo está enviando esta reunião; pulando\n", busy.string())),
            1u);
  EXPECT_THAT(all_requests(), ::testing::ElementsAre("PUT /api/meetings/free/chunks/system/1",
                                                     "POST /api/meetings/free/finish"));
  EXPECT_TRUE(fs::exists(busy / "system" / "000001.ogg"));
  EXPECT_FALSE(fs::exists(free));
}

TEST_F(FlushTest, RemovalCutShortByACrashIsFinishedByTheNextFlush) {
  // What a crash half-way through deleting a finished folder leaves: the folder already
  // moved out of the queue's meeting folders, part of its files still there.
  write_text(queue() / ".apagar" / "m-old" / "meeting.json", "{}");
  write_text(queue() / ".apagar" / "m-old" / "enviados" / "system" / "000001.ogg", "x");
  EXPECT_TRUE(flush(factory_of()).ok());
  EXPECT_EQ(console_.out_text(), "fila vazia\n");
  // The leftover .apagar folder is deleted and counts as no meeting, so the queue ends empty and
  // nothing is sent.
  EXPECT_TRUE(fs::is_empty(queue()));
  EXPECT_TRUE(all_requests().empty());
}

TEST_F(FlushTest, CancelDuringTheSecondOfThreeFoldersLeavesTwoInTheQueue) {
  for (const char* name : {"m-a", "m-b", "m-c"}) {
    const fs::path f = folder(name, true, 500s);
    write_text(f / "system" / "000002.ogg", "more");
  }
  std::atomic<bool> cancelled{false};
  std::set<std::string> meetings_seen;
  const Status s = flush(factory_of([&](const RecordedRequest& r) {
                           // Paths start with "/api/meetings/", 14 characters, so cutting at the
                           // next slash keeps the meeting: "/api/meetings/m-b/chunks/system/1"
                           // gives "/api/meetings/m-b". Cancelling on the second meeting's first
                           // request lets that one block through.
                           meetings_seen.insert(r.path.substr(0, r.path.find('/', 14)));
                           if (meetings_seen.size() == 2) cancelled = true;
                           return ApiResult::ok(200, Json::object());
                         }),
                         [&] { return cancelled.load(); });
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "2 reunião(ões) continuam na fila");
  EXPECT_EQ(console_.err_count("envio interrompido: "), 2u);
  EXPECT_EQ(console_.err_count("envio interrompido: 1 arquivo(s) na fila em"), 1u);  // the second: one block sent
  EXPECT_EQ(console_.err_count("envio interrompido: 2 arquivo(s) na fila em"), 1u);  // the third: untouched
  // The first meeting is still reported as sent, at the very start of the output.
  EXPECT_EQ(console_.out_text().find("reunião enviada"), 0u);
  EXPECT_EQ(meetings_seen.size(), 2u);
}

TEST_F(FlushTest, UploadWithoutProgressForNinetySecondsIsInterrupted) {
  folder("m-1", true, 500s);
  const auto start = clock_.ticks_100ns();
  const Status s = flush(factory_of([](const RecordedRequest&) { return ApiResult::transient("down"); }));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "1 reunião(ões) continuam na fila");
  // Ticks are 100 ns, so dividing by 10000 gives milliseconds.
  const auto waited = std::chrono::milliseconds((clock_.ticks_100ns() - start) / 10'000);
  // Every answer is transient, so the flush backs off until 90 s pass without progress,
  // overshooting by at most 200 ms.
  EXPECT_GT(waited, 90s);
  EXPECT_LE(waited, 90s + 200ms);
  EXPECT_TRUE(fs::exists(queue() / "m-1" / "system" / "000001.ogg"));
}

TEST_F(FlushTest, ProgressKeepsASlowUploadAlive) {
  const fs::path f = folder("m-1", true, 500s);
  for (int n = 2; n <= 4; ++n) write_text(f / "system" / fmt::format("{:06}.ogg", n), "x");
  // Each block first fails for 63 s of back-off (1+2+4+8+16+32), then goes through.
  int failures = 0;
  const Status s = flush(factory_of([&](const RecordedRequest& r) {
    // Only PUTs move the counter: the attempts at 6, 13, 20 and 27 succeed, so each of the four
    // blocks fails six times first.
    if (r.method == "PUT" && failures++ % 7 != 6) return ApiResult::transient("slow");
    return ApiResult::ok(200, Json::object());
  }));
  EXPECT_TRUE(s.ok()) << s.error().message();
  // Four blocks at 63 s each sleep 252 s, well past 90 s, so each finished block must restart the
  // no-progress limit.
  EXPECT_GT(clock_.total_slept(), 180s);
  EXPECT_FALSE(fs::exists(f));
}

TEST_F(FlushTest, TokenRejectedStopsAtOnce) {
  folder("m-1", true, 500s);
  folder("m-2", true, 500s);
  const Status s = flush(factory_of([](const RecordedRequest&) { return ApiResult::unauthorized(); }));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "token recusado");
  // A 401 stops at the first request, before the second folder, and calls the second service once.
  EXPECT_EQ(config_deletions_, 1);
  EXPECT_EQ(all_requests().size(), 1u);
  EXPECT_EQ(console_.err_count("o servidor recusou o token deste dispositivo (401)"), 1u);
}

TEST_F(FlushTest, RefusedCreateIsCountedAndLaterFoldersAreStillTried) {
  for (const char* name : {"m-1", "m-2"}) {
    const fs::path f = folder(name, true, 500s);
    Json r = *json_parse(read_text(f / "meeting.json"));
    // Without meeting_id the flush first POSTs /api/meetings to create it; the 400 here keeps each
    // folder and the next one is still tried.
    r["meeting_id"] = nullptr;
    write_text(f / "meeting.json", json_pretty(r));
  }
  const Status s = flush(factory_of([](const RecordedRequest& r) {
    if (r.path == "/api/meetings") return ApiResult::rejected(400, "inválida");
    return ApiResult::ok(200, Json::object());
  }));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(), "2 reunião(ões) continuam na fila");
  EXPECT_EQ(console_.err_count("envio falhou: criar reunião: HTTP 400: inválida (fila mantida em "), 2u);
}

// Polls for at most 10 s.
template <typename Fn>
bool eventually_true(Fn&& fn) {
  // 1000 tries 10 ms apart, then one last check after the loop.
  for (int i = 0; i < 1000; ++i) {
    if (fn()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return fn();
}

TEST(FlushProgressText, FiguresRateRetryAndTitleCut) {
  struct Case {
    std::string title;
    uint64_t files_sent, bytes_sent;
    double rate;
    int64_t retry_s;
    std::string expected;
  };
  // Totals of 39 files and 3 MB, shown with a comma as decimal separator.
  const FlushTotals totals{39, 3 * 1024 * 1024};
  const std::vector<Case> cases{
      {"Daily", 0, 0, -1.0, 0, "Daily: 0/39 arquivos · 0 B de 3,0 MB"},
      {"Daily", 12, 512 * 1024, 2048.0, 0, "Daily: 12/39 arquivos · 512,0 KB de 3,0 MB · 2,0 KB/s"},
      {"Daily", 12, 1536 * 1024, 300.0, 7, "Daily: 12/39 arquivos · 1,5 MB de 3,0 MB · nova tentativa em 7 s"},
      // The title gives way to the figures, cut at a character and marked.
      {"Reunião semanal de planejamento do trimestre com a diretoria e convidados", 1, 10, -1.0, 0,
       "Reunião semanal de planejamento do trimestre c…: 1/39 arquivos · 10 B de 3,0 MB"},
  };
  for (const Case& c : cases) {
    // A negative rate shows no rate, and a nonzero retry time replaces the rate with the retry
    // wait.
    const std::string text = flush_progress_text(c.title, totals, c.files_sent, c.bytes_sent, c.rate, c.retry_s);
    EXPECT_EQ(text, c.expected);
  }
}

TEST(FlushProgressLine, OtherTextsEraseTheLineAndItComesBackBelowThem) {
  CapturingConsole terminal;
  FakeClock clock;
  UploadStats stats;
  {
    FlushProgress progress(terminal, "Daily", FlushTotals{2, 100}, stats, clock);
    // The line is drawn without any call from the test, so it is polled for up to 10 s.
    ASSERT_TRUE(eventually_true([&] { return terminal.err_text().find("Daily: 0/2") != std::string::npos; }));
    // Writing through progress.console() rather than terminal is what lets the progress line blank
    // itself first.
    progress.console().err("envio: caiu; nova tentativa em 1 s\n");
    const std::string shown = terminal.err_text();
    const size_t message = shown.find("envio: caiu");
    ASSERT_NE(message, std::string::npos);
    // Blanked over and back at the line's start before the message, drawn again after it.
    EXPECT_NE(shown.rfind("\r" + std::string(std::string("Daily: 0/2 arquivos · 0 B de 100 B").size() - 1, ' ') + "\r", message),
              std::string::npos);
    EXPECT_NE(shown.find("Daily: 0/2", message), std::string::npos);
  }
  // Gone once the meeting is done: the last thing written blanks it.
  const std::string shown = terminal.err_text();
  // Leaving the scope destroys the progress object, whose last write blanks the line and returns
  // to its start without a newline.
  EXPECT_EQ(shown.back(), '\r');
  EXPECT_EQ(shown.substr(shown.rfind("Daily")).find('\n'), std::string::npos);
}

}  // namespace
}  // namespace lumo
