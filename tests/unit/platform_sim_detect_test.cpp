// The simulated desktop's answers for the facilities detection reads, where they differ
// from a plain copy of the file: implicit handles, hidden windows, registry value types,
// devices that are off or refuse, and damaged sections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/audio_sessions.h"
#include "platform/backend.h"
#include "platform/consent_store.h"
#include "platform/process_table.h"
#include "platform/window_list.h"

namespace lumo::platform {
namespace {

// One simulated desktop for the whole file: its answers come from the folder, not from it.
Backend& sim_backend() {
  // Built once and shared by every test; rewriting desktop.json changes what this same object
  // answers next, so each call reads the folder that LUMO_SIM_DESKTOP names at that moment.
  static Backend backend = make_sim_backend();
  return backend;
}

using ::testing::ElementsAre;

class SimDesktopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("LUMO_TEST_TMP");
    dir_ = std::filesystem::path(tmp ? tmp : "/tmp") /
           ("sim-detect-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Clears whatever an earlier run of the same test left behind before the desktop is pointed at
    // it.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ::setenv("LUMO_SIM_DESKTOP", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("LUMO_SIM_DESKTOP");
    std::filesystem::remove_all(dir_);
  }
  // Replaces desktop.json whole; the unnamed stream closes at the end of the statement, so the
  // file is complete before the next call reads it.
  void write(const std::string& json) { std::ofstream(dir_ / "desktop.json", std::ios::binary) << json; }

  std::filesystem::path dir_;
};

TEST_F(SimDesktopTest, WindowsListOnlyVisibleTitledOnesButEveryTitleReadsByHandle) {
  write(R"({"windows": [
    {"pid": 10, "title": "Primeira"},
    {"hwnd": 77, "pid": 11, "title": "Oculta", "visible": false},
    {"pid": 12, "title": ""},
    {"pid": 13, "title": "Quarta"}
  ]})");
  auto& w = *sim_backend().windows;
  // Hidden and untitled windows are dropped. A window without hwnd gets 0x10000 plus four times
  // its place in the array: the fourth entry, place 3, gets 0x10000 + 12 = 0x1000C.
  EXPECT_THAT(w.visible_windows(), ElementsAre(WindowInfo{0x10000, 10, "Primeira"}, WindowInfo{0x1000C, 13, "Quarta"}));
  // The hidden window still answers by its explicit handle, and a handle no window has gives an
  // empty title.
  EXPECT_EQ(w.window_title(77), "Oculta");
  EXPECT_EQ(w.window_title(0x1000C), "Quarta");
  EXPECT_EQ(w.window_title(12345), "");
  // Unreadable JSON is no error here: the list comes back empty and every title reads as empty.
  write("[1, 2");
  EXPECT_TRUE(w.visible_windows().empty());
  EXPECT_EQ(w.window_title(77), "");
}

TEST_F(SimDesktopTest, ConsentStampsReadOnlyAsUnsignedQwords) {
  write(R"({"consent_store": {"microphone": {
    "Value": "Allow",
    "Bom": {"LastUsedTimeStart": 5, "LastUsedTimeStop": 0},
    "Texto": {"LastUsedTimeStart": "5", "LastUsedTimeStop": -1},
    "NonPackaged": {"C:#a#b.exe": {"LastUsedTimeStart": 18446744073709551615}}
  }}})");
  auto snap = sim_backend().consent->read_microphone();
  ASSERT_TRUE(snap.ok());
  // Entries come in name order, not file order. Only unsigned integers become stamps: the string
  // "5" and -1 read as absent, 0 is kept, and the NonPackaged subkey is itself listed with no
  // stamps.
  EXPECT_THAT(snap->packaged, ElementsAre(ConsentEntry{"Bom", 5, 0}, ConsentEntry{"NonPackaged", std::nullopt, std::nullopt},
                                          ConsentEntry{"Texto", std::nullopt, std::nullopt}));
  // The largest 64-bit value, 2^64 − 1, still reads as a stamp.
  EXPECT_THAT(snap->non_packaged, ElementsAre(ConsentEntry{"C:#a#b.exe", UINT64_MAX, std::nullopt}));
}

TEST_F(SimDesktopTest, AMissingOrDamagedConsentKeyCannotBeOpened) {
  // No section, no microphone key, a microphone value that is not an object, and text that is not
  // JSON each fail the read.
  for (const char* desk : {"{}", R"({"consent_store": {}})", R"({"consent_store": {"microphone": 1}})", "não é JSON"}) {
    write(desk);
    EXPECT_FALSE(sim_backend().consent->read_microphone().ok()) << desk;
  }
}

TEST_F(SimDesktopTest, SessionsComeFromActiveDevicesThatGiveTheirSessionManager) {
  write(R"({"audio_sessions": {"capture": [
    {"sessions": [{"pid": 5, "state": 0}, {"pid": 6, "state": 1}, {"pid": 7, "state": 2}, {"pid": 8, "state": 9},
                  {"pid": 0}, {"state": "active"}, {"pid": 9}]},
    {"active": false, "sessions": [{"pid": 20}]},
    {"session_manager": false, "error": "não chega aqui"},
    {"sessions": [{"pid": 5, "state": "inactive"}, {"pid": 30, "state": "expired"}]}
  ]}})");
  auto& s = *sim_backend().audio_sessions;
  auto got = s.list_sessions(AudioFlow::kCapture);
  ASSERT_TRUE(got.ok());
  using St = AudioSessionState;
  // States 0, 1 and 2 map to inactive, active and expired, any other number to expired, no state
  // to active; strings name states too. Sessions with pid 0 or no pid are dropped, repeated pids
  // kept, and the off device and the one refusing its session manager add nothing.
  EXPECT_THAT(*got, ElementsAre(AudioSessionEntry{5, St::kInactive}, AudioSessionEntry{6, St::kActive},
                                AudioSessionEntry{7, St::kExpired}, AudioSessionEntry{8, St::kExpired},
                                AudioSessionEntry{9, St::kActive}, AudioSessionEntry{5, St::kInactive},
                                AudioSessionEntry{30, St::kExpired}));
  auto render = s.list_sessions(AudioFlow::kRender);
  ASSERT_TRUE(render.ok());
  // A flow with no section lists nothing and still succeeds.
  EXPECT_TRUE(render->empty());
}

TEST_F(SimDesktopTest, DamagedSectionsFailTheSnapshotAndTheListing) {
  // A section that is not an array, a negative pid, a pid of 2^32 that does not fit 32 bits, and a
  // root that is not an object each fail the snapshot.
  for (const char* desk : {R"({"processes": {"pid": 1}})", R"({"processes": [{"pid": -1, "exe": "x.exe"}]})",
                           R"({"processes": [{"pid": 4294967296}]})", "[]"}) {
    write(desk);
    EXPECT_FALSE(sim_backend().processes->snapshot().ok()) << desk;
  }
  // An array section, a flow that is not an array, a device reporting an error, and truncated JSON
  // each fail the listing.
  for (const char* desk : {R"({"audio_sessions": []})", R"({"audio_sessions": {"render": {}}})",
                           R"({"audio_sessions": {"render": [{"error": "GetCount falhou"}]}})", "{"}) {
    write(desk);
    EXPECT_FALSE(sim_backend().audio_sessions->list_sessions(AudioFlow::kRender).ok()) << desk;
  }
  write(R"({"processes": [{"pid": 4, "exe": "System"}, {"pid": 8, "parent": 4}]})");
  auto ok = sim_backend().processes->snapshot();
  ASSERT_TRUE(ok.ok());
  // A missing parent reads as 0 and a missing exe as an empty name.
  EXPECT_THAT(*ok, ElementsAre(ProcessEntry{4, 0, "System"}, ProcessEntry{8, 4, ""}));
}

}  // namespace
}  // namespace lumo::platform
