#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "dev_service.h"
#include "store.h"
#include "support/temp_dir.h"

namespace devsvc {
namespace {
namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every byte the store wrote: the database, its write-ahead log and the blobs.
std::string everything_under(const fs::path& dir) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) all += read_all(e.path());
  return all;
}

std::unique_ptr<Store> open(const fs::path& dir) {
  auto store = open_sqlite_store(dir);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : fmt::format("{:#}", store.error()));
  return store.ok() ? std::move(store).value() : nullptr;
}

MeetingHead head(const std::string& id, const std::string& device) {
  MeetingHead h;
  h.id = id;
  h.url = "http://127.0.0.1/app/#" + id;
  h.device_id = device;
  h.created_at = "2026-12-16T13:00:00.000Z";
  h.create = Json{{"title", "Reunião " + id}};
  return h;
}

BlockRow block(const std::string& track, uint64_t n, const std::string& bytes) {
  BlockRow b;
  b.track = track;
  b.n = n;
  b.file = fmt::format("{:06}.ogg", n);
  b.bytes = bytes.size();
  b.content_type = "audio/ogg";
  b.start_ms = (n - 1) * 30000;
  b.duration_ms = 30000;
  b.speech_ratio = 0.25;
  return b;
}

class DevServiceStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = lumo::testing::fresh_test_dir("dev-service-store-" +
                                         std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    store_ = open(dir_);
    ASSERT_TRUE(store_);
  }
  void restart() {
    store_.reset();
    store_ = open(dir_);
    ASSERT_TRUE(store_);
  }
  fs::path dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(DevServiceStore, TheSameCreateTwiceIsOneMeeting) {
  const struct {
    const char* name;
    std::string first_device, first_client, second_device, second_client;
    bool same;
  } cases[] = {
      {"same device, same client id", "dev-a", "c-1", "dev-a", "c-1", true},
      {"same device, other client id", "dev-a", "c-1", "dev-a", "c-2", false},
      {"other device, same client id", "dev-a", "c-1", "dev-b", "c-1", false},
      {"no client id", "dev-a", "", "dev-a", "", false},
  };
  int made = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Client ids of one case never meet another case's.
    const auto client = [&](const std::string& id) { return id.empty() ? id : fmt::format("{}-{}", made, id); };
    auto first = store_->create_meeting(head(fmt::format("m{}", made + 1), c.first_device), client(c.first_client));
    auto second = store_->create_meeting(head(fmt::format("m{}", made + 2), c.second_device), client(c.second_client));
    made += 2;
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_EQ(second->id == first->id, c.same);
    EXPECT_EQ(second->create_count, c.same ? 2 : 1);
    EXPECT_EQ(first->create_count, 1);
    auto kept = store_->meeting(first->id);
    ASSERT_TRUE(kept.ok() && *kept);
    EXPECT_EQ((*kept)->create_count, c.same ? 2 : 1);
    EXPECT_EQ((*kept)->create, first->create);
  }
  auto all = store_->meetings();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 7u);  // eight creates, one of them repeated
  auto count = store_->meeting_count();
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(*count, 7);
}

TEST_F(DevServiceStore, ABlobIsServedOnlyWhenItsRowExists) {
  ASSERT_TRUE(store_->create_meeting(head("m1", "dev"), "").ok());
  // A file in place without its row (what a kill between rename and commit would leave).
  fs::create_directories(dir_ / "meetings" / "m1" / "system");
  std::ofstream(dir_ / "meetings" / "m1" / "system" / "000002.ogg") << "orphan";
  std::ofstream(dir_ / "meetings" / "m1" / "system" / "000001.ogg") << "orphan";
  const struct {
    std::string kind, file;
  } unnamed[] = {{"system", "000001.ogg"}, {"system", "000002.ogg"}, {"mic", "000001.ogg"}, {"frames", "00000000.jpg"}};
  for (const auto& c : unnamed) {
    auto found = store_->blob("m1", c.kind, c.file);
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(*found) << c.kind << "/" << c.file;
  }
  const std::string bytes = "OggS block one";
  ASSERT_TRUE(store_->put_block("m1", block("system", 1, bytes), bytes).ok());
  FrameRow frame;
  frame.ms = 0;
  frame.file = "00000000.jpg";
  frame.bytes = 4;
  frame.content_type = "image/jpeg";
  ASSERT_TRUE(store_->put_frame("m1", frame, "\xff\xd8jp").ok());
  auto found = store_->blob("m1", "system", "000001.ogg");
  ASSERT_TRUE(found.ok() && *found);
  EXPECT_EQ(read_all(**found), bytes);
  auto jpeg = store_->blob("m1", "frames", "00000000.jpg");
  ASSERT_TRUE(jpeg.ok() && *jpeg);
  EXPECT_EQ(read_all(**jpeg), "\xff\xd8jp");
  // The row names its own track and meeting only.
  for (const auto& [meeting, kind] : {std::pair<std::string, std::string>{"m1", "mic"}, {"m2", "system"}}) {
    auto other = store_->blob(meeting, kind, "000001.ogg");
    ASSERT_TRUE(other.ok());
    EXPECT_FALSE(*other) << meeting << "/" << kind;
  }
  auto still = store_->blob("m1", "system", "000002.ogg");
  ASSERT_TRUE(still.ok());
  EXPECT_FALSE(*still);
}

TEST_F(DevServiceStore, AnUploadThatCannotBePutInPlaceLeavesNothing) {
  ASSERT_TRUE(store_->create_meeting(head("m1", "dev"), "").ok());
  const std::string bytes = "OggS first";
  ASSERT_TRUE(store_->put_block("m1", block("mic", 1, bytes), bytes).ok());
  // A non-empty folder where block 2 must go: the rename fails after the row was written.
  fs::create_directories(dir_ / "meetings" / "m1" / "mic" / "000002.ogg" / "in-the-way");
  const std::string second = "OggS second";
  EXPECT_FALSE(store_->put_block("m1", block("mic", 2, second), second).ok());
  auto blocks = store_->blocks("m1");
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 1u);
  EXPECT_EQ((*blocks)[0].n, 1u);
  auto found = store_->blob("m1", "mic", "000002.ogg");
  ASSERT_TRUE(found.ok());
  EXPECT_FALSE(*found);
  // No temporary copy is left behind, and the store takes the next upload.
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
  const std::string third = "OggS third";
  EXPECT_TRUE(store_->put_block("m1", block("mic", 3, third), third).ok());
  restart();
  blocks = store_->blocks("m1");
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ((*blocks)[1].n, 3u);
}

TEST_F(DevServiceStore, ARestartKeepsEverythingAcknowledged) {
  ASSERT_TRUE(store_->put_device(DeviceRow{"dev-1", "Notebook da Ana", "windows", "hash-1", false}).ok());
  ASSERT_TRUE(store_->put_device(DeviceRow{"dev-2", "Outro", "linux", "hash-2", true}).ok());
  PairingRow pairing{"ABC123", "pair-1", "poll-hash", "delivered", Json{{"device_name", "Notebook da Ana"}},
                     Json::object(), "dev-1"};
  ASSERT_TRUE(store_->put_pairing(pairing).ok());
  ASSERT_TRUE(store_->create_meeting(head("m1", "dev-1"), "client-1").ok());
  std::vector<std::string> bodies;
  for (uint64_t n = 1; n <= 3; ++n) {
    bodies.push_back(fmt::format("OggS block {} of the system track", n));
    ASSERT_TRUE(store_->put_block("m1", block("system", n, bodies.back()), bodies.back()).ok());
  }
  ASSERT_TRUE(store_->finish_meeting("m1", Json{{"chunks", {{"system", 3}}}}, "2026-12-16T14:00:00.000Z").ok());
  ASSERT_TRUE(store_->put_peaks("m1", {PeakRow{"system", 2, "000002.ogg", bodies[1].size(), 250, {0, 7, 255}}}).ok());
  ASSERT_TRUE(store_->put_session("session-hash", 12345).ok());

  restart();

  auto devices = store_->devices();
  ASSERT_TRUE(devices.ok());
  ASSERT_EQ(devices->size(), 2u);
  EXPECT_EQ((*devices)[0].name, "Notebook da Ana");
  EXPECT_EQ((*devices)[0].token_hash, "hash-1");
  EXPECT_TRUE((*devices)[1].revoked);
  auto pairings = store_->pairings();
  ASSERT_TRUE(pairings.ok());
  ASSERT_EQ(pairings->size(), 1u);
  EXPECT_EQ((*pairings)[0].state, "delivered");
  EXPECT_EQ((*pairings)[0].start, pairing.start);
  auto again = store_->create_meeting(head("m9", "dev-1"), "client-1");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->id, "m1");  // the repeated create still finds it
  auto meeting = store_->meeting("m1");
  ASSERT_TRUE(meeting.ok() && *meeting);
  EXPECT_EQ((*meeting)->finish_count, 1);
  EXPECT_EQ((*meeting)->finished_at, "2026-12-16T14:00:00.000Z");
  auto blocks = store_->blocks("m1");
  ASSERT_TRUE(blocks.ok());
  ASSERT_EQ(blocks->size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*blocks)[i].start_ms, Json(i * 30000));
    EXPECT_EQ((*blocks)[i].speech_ratio, Json(0.25));
    auto path = store_->blob("m1", "system", (*blocks)[i].file);
    ASSERT_TRUE(path.ok() && *path);
    EXPECT_EQ(read_all(**path), bodies[i]);
  }
  auto peaks = store_->peaks("m1", "system");
  ASSERT_TRUE(peaks.ok());
  ASSERT_EQ(peaks->size(), 1u);
  EXPECT_EQ((*peaks)[0].peaks, (std::vector<uint8_t>{0, 7, 255}));
  auto session = store_->session_expiry("session-hash");
  ASSERT_TRUE(session.ok() && *session);
  EXPECT_EQ(**session, 12345);
}

TEST_F(DevServiceStore, PeaksAreKeptOnlyForTheBlockTheyWereComputedFrom) {
  ASSERT_TRUE(store_->create_meeting(head("m1", "dev"), "").ok());
  const std::string bytes = "OggS twelve";
  ASSERT_TRUE(store_->put_block("m1", block("mic", 1, bytes), bytes).ok());
  const struct {
    const char* name;
    PeakRow row;
    bool kept;
  } cases[] = {
      {"the block as stored", PeakRow{"mic", 1, "000001.ogg", bytes.size(), 250, {1, 2}}, true},
      {"another size", PeakRow{"mic", 1, "000001.ogg", bytes.size() + 1, 250, {3}}, false},
      {"another file", PeakRow{"mic", 1, "000001.wav", bytes.size(), 250, {4}}, false},
      {"another track", PeakRow{"system", 1, "000001.ogg", bytes.size(), 250, {5}}, false},
      {"a block never stored", PeakRow{"mic", 2, "000002.ogg", bytes.size(), 250, {6}}, false},
      {"the block as stored, computed again", PeakRow{"mic", 1, "000001.ogg", bytes.size(), 250, {7, 8, 9}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->put_peaks("m1", {c.row}).ok());
    auto peaks = store_->peaks("m1", c.row.track);
    ASSERT_TRUE(peaks.ok());
    const bool found = std::any_of(peaks->begin(), peaks->end(),
                                   [&](const PeakRow& p) { return p.n == c.row.n && p.peaks == c.row.peaks; });
    EXPECT_EQ(found, c.kept);
  }
  // The block uploaded again: its peaks go with the old bytes.
  const std::string longer = "OggS twelve, sent again";
  ASSERT_TRUE(store_->put_block("m1", block("mic", 1, longer), longer).ok());
  auto peaks = store_->peaks("m1", "mic");
  ASSERT_TRUE(peaks.ok());
  EXPECT_TRUE(peaks->empty());
}

TEST_F(DevServiceStore, SessionsEndAndTokensAreKeptOnlyAsHashes) {
  const std::string token = "tok_" + random_hex(24);
  ASSERT_TRUE(store_->put_device(DeviceRow{"dev-1", "Notebook", "windows", secret_hash(token), false}).ok());
  ASSERT_TRUE(store_->put_session("ends-at-100", 100).ok());
  ASSERT_TRUE(store_->put_session("ends-at-200", 200).ok());
  ASSERT_TRUE(store_->drop_sessions_ended_by(100).ok());
  auto gone = store_->session_expiry("ends-at-100");
  auto kept = store_->session_expiry("ends-at-200");
  auto unknown = store_->session_expiry("never-issued");
  ASSERT_TRUE(gone.ok() && kept.ok() && unknown.ok());
  EXPECT_FALSE(*gone);
  ASSERT_TRUE(*kept);
  EXPECT_EQ(**kept, 200);
  EXPECT_FALSE(*unknown);

  store_.reset();  // everything written out
  const std::string written = everything_under(dir_);
  EXPECT_EQ(written.find(token), std::string::npos);
  EXPECT_EQ(written.find(token.substr(4)), std::string::npos);
  EXPECT_NE(written.find(secret_hash(token)), std::string::npos);
  // The digest is the token's own: another token does not match it.
  EXPECT_EQ(secret_hash(token).size(), 64u);
  EXPECT_NE(secret_hash(token), secret_hash(token + "x"));
}

}  // namespace
}  // namespace devsvc
