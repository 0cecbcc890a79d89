/*
 * Unit tests for the meeting-detection pipeline. classify_app turns a path, package name or
 * process name into an App and a lowercased executable. platform_of and platform_of_url map window
 * titles and addresses to a MeetingPlatform, and title_score ranks windows. find_roots and
 * app_root are checked on hand-built ProcessTable data, while mic_users and detect_meetings run
 * against FakeDesktop, whose counters show which sources a pass reads. detect_meetings combines
 * consent keys, capture sessions, the process snapshot, window titles and browser session files
 * into MeetingDetection records, which choose_meeting filters and detection_event serializes; a
 * failing source shrinks the result or is reported through DetectionGaps, and the pass still
 * returns.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "detect/app_rules.h"
#include "detect/audio_session_listing.h"
#include "core/lowercase.h"
#include "detect/meeting_window.h"
#include "detect/meetings.h"
#include "detect/mic_users.h"
#include "detect/process_tree.h"
#include "support/fake_desktop.h"
#include "support/session_files.h"

namespace lumo {
namespace {

using platform::AudioSessionState;
using testing::FakeDesktop;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Sample consent-key texts shared by several tests; the first table shows classify_app mapping
// kZoomKey to App::kZoom with exe "zoom.exe", and kTeamsKey to App::kTeams with exe
// "ms-teams.exe".
constexpr const char* kZoomKey = "C:#Program Files#Zoom#bin#Zoom.exe";
constexpr const char* kChromeKey = "C:#Program Files#Google#Chrome#Application#chrome.exe";
constexpr const char* kTeamsKey = "MSTeams_8wekyb3d8bbwe";

// Turns an optional platform into its platform_key text, or "-" when there is none, so each table
// can hold its expected platform as a plain string.
std::string key_of(std::optional<MeetingPlatform> p) { return p ? std::string(platform_key(*p)) : "-"; }

// Each row is the text classify_app receives, the expected app and the expected lowercased exe. A
// bare "Zoom.exe" yields "zoom.exe" but a bare "chrome.exe" yields no exe. Package-style names for
// Webex and WhatsApp also yield no exe, and "msedgewebview2.exe" is App::kOutro rather than a
// browser. A path ending in "#" gives App::kOutro with an empty, not absent, exe.
TEST(ClassifyApp, KeyNamesAndExecutablesGiveAppAndExe) {
  struct Case {
    const char* text;
    App app;
    std::optional<std::string> exe;
  };
  const Case cases[] = {
      {kZoomKey, App::kZoom, "zoom.exe"},
      {"MSTeams_8wekyb3d8bbwe", App::kTeams, "ms-teams.exe"},
      {"msTEAMS_8wekyb3d8bbwe", App::kTeams, "ms-teams.exe"},
      {"C:#Users#ana#AppData#Local#Microsoft#Teams#current#Teams.EXE", App::kTeams, "teams.exe"},
      {"ms-teams.exe", App::kTeams, "ms-teams.exe"},
      {"Zoom.exe", App::kZoom, "zoom.exe"},
      {"C:#Program Files#Google#Chrome#Application#chrome.exe", App::kChrome, "chrome.exe"},
      {"chrome.exe", App::kChrome, std::nullopt},
      {"C:#Program Files (x86)#Microsoft#Edge#Application#msedge.exe", App::kEdge, "msedge.exe"},
      {"C:#Program Files#Mozilla Firefox#firefox.exe", App::kFirefox, "firefox.exe"},
      {"C:#Users#ana#AppData#Local#slack#app-4.36.140#slack.exe", App::kSlack, "slack.exe"},
      {"Cisco.WebexMeetings_x", App::kWebex, std::nullopt},
      {"5319275A.WhatsAppDesktop_cv1g1gvanyjgm", App::kWhatsapp, std::nullopt},
      {"C:#Windows#System32#SoundRecorder.exe", App::kOutro, "soundrecorder.exe"},
      {"msedgewebview2.exe", App::kOutro, std::nullopt},
      // The first matching rule wins.
      {"C:#Zoom#ms-teams.exe", App::kTeams, "ms-teams.exe"},
      {"C:#tools#zoomchrome.exe", App::kZoom, "zoomchrome.exe"},
      {"C:#slack#webex.exe", App::kSlack, "webex.exe"},
      {"C:#webex#whatsapp.exe", App::kWebex, "whatsapp.exe"},
      {"C:#Apps#", App::kOutro, ""},
  };
  // Each expectation is tagged with the input text, so a failure names the row that broke.
  for (const auto& c : cases) {
    const auto got = classify_app(c.text);
    EXPECT_EQ(app_key(got.app), app_key(c.app)) << c.text;
    EXPECT_EQ(got.exe, c.exe) << c.text;
  }
}

// App::kZoom and App::kTeams map to their own app platform whatever the title, even an empty one;
// every other app, App::kOutro included, needs a meeting-site title. A Meet title must start with
// "Meet" in any case, then a space and a hyphen or en dash; an em dash, a missing space
// ("Meet-abc") or "Google Meet" give nothing. A title that is itself a Meet address also counts.
TEST(PlatformOf, ZoomAndTeamsAreTheirOwnPlatformOthersNeedAMeetingSiteTitle) {
  struct Case {
    App app;
    const char* title;
    const char* platform;
  };
  const Case cases[] = {
      {App::kZoom, "", "zoom-app"},
      {App::kTeams, "Chat | Microsoft Teams", "teams-app"},
      {App::kChrome, "Meet - abc-defg-hij - Google Chrome", "meet"},
      {App::kChrome, "MEET - abc", "meet"},
      {App::kEdge, "Meet \xE2\x80\x93 Reunião semanal", "meet"},  // en dash
      {App::kEdge, "MEET \xE2\x80\x93 X", "meet"},
      {App::kEdge, "Meet \xE2\x80\x94 em dash", "-"},
      {App::kChrome, "Meet-abc", "-"},
      {App::kChrome, "Google Meet", "-"},
      {App::kFirefox, "https://meet.google.com/abc-defg-hij", "meet"},
      {App::kChrome, "Reunião | Microsoft Teams", "teams-web"},
      {App::kEdge, "Zoom Meeting", "zoom-web"},
      {App::kSlack, "Huddle com Ana", "-"},
      {App::kOutro, "meet - x", "meet"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(platform_of(c.app, c.title)), c.platform) << c.title;
}

TEST(PlatformOfUrl, MeetingAddressesMatchLandingPagesAndLookAlikesDoNot) {
  struct Case {
    const char* url;
    const char* platform;
  };
  const Case cases[] = {
      {"https://meet.google.com/abc-defg-hij", "meet"},
      {"https://meet.google.com/abc-defg-hij?authuser=0&pli=1", "meet"},
      {"HTTPS://MEET.GOOGLE.COM/ABC-DEFG-HIJ", "meet"},
      {"http://meet.google.com.:443/abc-defg-hij/", "meet"},
      {"https://teams.microsoft.com/_#/l/meetup-join/19%3ameeting_x%40thread.v2/0?context=%7b%7d", "teams-web"},
      {"https://teams.microsoft.com/l/meetup-join/19%3ameeting_x%40thread.v2/0", "teams-web"},
      {"https://teams.microsoft.com/v2/?meetingjoin=true#/l/meetup-join/19:meeting_x@thread.v2/0", "teams-web"},
      {"https://teams.live.com/meet/9312345678901?p=abc", "teams-web"},
      {"https://app.zoom.us/wc/81234567890/join?fromPWA=1", "zoom-web"},
      {"https://us02web.zoom.us/j/81234567890?pwd=abc", "zoom-web"},
      {"https://zoom.us/wc/join/81234567890", "zoom-web"},
      // Landing pages and the rest of these sites.
      {"https://meet.google.com/", "-"},
      {"https://meet.google.com/landing?authuser=0", "-"},
      {"https://meet.google.com/abc-defg-hijk", "-"},
      {"https://meet.google.com/abc-de5g-hij", "-"},
      {"https://teams.microsoft.com/_#/conversations/General", "-"},
      {"https://teams.microsoft.com/v2/", "-"},
      {"https://teams.live.com/meet/", "-"},
      {"https://zoom.us/", "-"},
      {"https://zoom.us/join", "-"},
      {"https://zoom.us/j/", "-"},
      {"https://app.zoom.us/wc/", "-"},
      // Look-alike hosts, the address elsewhere in the text, other schemes.
      {"https://evil-meet.google.com.attacker.com/abc-defg-hij", "-"},
      {"https://meet.google.com.attacker.com/abc-defg-hij", "-"},
      {"https://notmeet.google.com/abc-defg-hij", "-"},
      {"https://meet.google.com@attacker.example/abc-defg-hij", "-"},
      {"https://attacker.example\\@meet.google.com/abc-defg-hij", "-"},
      {"https://attacker.example/meet.google.com/abc-defg-hij", "-"},
      {"https://www.google.com/search?q=https://meet.google.com/abc-defg-hij", "-"},
      {"https://evilzoom.us/j/123", "-"},
      {"https://zoom.us.attacker.example/j/123", "-"},
      {"https://teams.microsoft.com.attacker.example/l/meetup-join/x", "-"},
      {"ftp://meet.google.com/abc-defg-hij", "-"},
      {"meet.google.com/abc-defg-hij", "-"},
      {"", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(key_of(platform_of_url(c.url)), c.platform) << c.url;
}

// Observed scale: 10 for a meeting title, 5 for an unrecognised Teams page name, 3 for another
// Zoom title, 1 for the app's own screens, and 0 for a browser title with no meeting site.
// Matching ignores case, accented capitals included, and leading spaces. A meeting word lifts
// "Chat meeting" from 1 to 10. App::kOutro still scores 10 for "Zoom".
TEST(TitleScore, RanksMeetingTitlesAboveAppScreens) {
  struct Case {
    App app;
    const char* title;
    int score;
  };
  const Case cases[] = {
      {App::kZoom, "Zoom Meeting", 10},
      {App::kZoom, "Reunião Zoom", 10},
      {App::kZoom, "REUNIÃO", 10},
      {App::kZoom, "Zoom Workplace", 1},
      {App::kZoom, "ZOOM", 1},
      {App::kZoom, "Zoom Cloud", 3},
      {App::kTeams, "Chat | Microsoft Teams", 1},
      {App::kTeams, "  Calendário | Microsoft Teams", 1},
      {App::kTeams, "CALENDÁRIO | Microsoft Teams", 1},
      {App::kTeams, "Chamadas | Microsoft Teams", 1},
      {App::kTeams, "Copilot", 1},
      {App::kTeams, "Microsoft Teams", 1},
      {App::kTeams, "Reunião diária | Microsoft Teams", 10},
      {App::kTeams, "Chamada com Ana | Microsoft Teams", 10},
      {App::kTeams, "Call with Ana | Microsoft Teams", 10},
      {App::kTeams, "Chat meeting | Microsoft Teams", 10},
      {App::kTeams, "Ana Souza | Microsoft Teams", 5},
      {App::kChrome, "Meet - abc", 10},
      {App::kChrome, "Caixa de entrada - Gmail", 0},
      {App::kOutro, "Zoom", 10},
  };
  for (const auto& c : cases) EXPECT_EQ(title_score(c.app, c.title), c.score) << c.title;
}

// to_lower folds capitals in Latin, Greek and Cyrillic, multi-byte UTF-8 letters included. Bytes
// that do not form valid UTF-8 are copied unchanged, and the three-byte en dash passes through
// while the letters around it are folded.
TEST(Lowercase, FoldsPortugueseAndOtherScriptsButLeavesBrokenBytes) {
  EXPECT_EQ(to_lower("REUNIÃO CALENDÁRIO ÇÉÔÜ"), "reunião calendário çéôü");
  EXPECT_EQ(to_lower("ŁÓDŹ ΑΘΉΝΑ МОСКВА"), "łódź αθήνα москва");
  EXPECT_EQ(to_lower("A\xC3\x28Z\xFF"), "a\xC3\x28z\xFF");
  EXPECT_EQ(to_lower("MEET \xE2\x80\x93 X"), "meet \xE2\x80\x93 x");
}

// Shared table: explorer parents Teams (with two nested web views), Zoom and a three-level
// chrome.exe tree whose names differ only in case. Pid 4 has parent 0, which is absent from the
// table.
ProcessTable teams_and_chrome() {
  return ProcessTable({
      {4, 0, "System"},
      {900, 4, "explorer.exe"},
      {3000, 900, "ms-teams.exe"},
      {3100, 3000, "msedgewebview2.exe"},
      {3101, 3100, "msedgewebview2.exe"},
      {2000, 900, "Zoom.exe"},
      {100, 900, "chrome.exe"},
      {101, 100, "chrome.exe"},
      {102, 101, "CHROME.EXE"},
      {250, 77, "chrome.exe"},  // parent already gone: a second instance
  });
}

// find_roots matches the exe name case-insensitively and returns one entry per separate instance,
// in pid order. Here that is 100 (parent explorer) and 250 (parent missing); 101 and 102 sit under
// a same-named parent, so they are not roots. An exe with no processes gives an empty list.
TEST(FindRoots, OneRootPerInstanceLowestPidFirst) {
  const auto table = teams_and_chrome();
  std::vector<uint32_t> pids;
  for (const auto& r : find_roots(table, "Chrome.exe")) pids.push_back(r.pid);
  EXPECT_THAT(pids, ElementsAre(100u, 250u));
  EXPECT_THAT(find_roots(table, "slack.exe"), IsEmpty());
}

TEST(AppRoot, WalksSameNamedParentsAndHostedWebViews) {
  const auto table = ProcessTable({
      {900, 4, "explorer.exe"},
      {3000, 900, "ms-teams.exe"},
      {3100, 3000, "msedgewebview2.exe"},
      {3101, 3100, "MSEdgeWebView2.exe"},
      {100, 900, "chrome.exe"},
      {101, 100, "Chrome.exe"},
      {500, 600, "msedgewebview2.exe"},
      {600, 4, "svchost.exe"},
      {501, 900, "msedgewebview2.exe"},
      {502, 503, "msedgewebview2.exe"},
      {503, 4, "Services.exe"},
      {700, 700, "loop.exe"},
      {800, 12345, "orphan.exe"},
  });
  struct Case {
    uint32_t pid;
    std::optional<uint32_t> root;
  };
  const Case cases[] = {
      {101, 100},    // renderer -> browser
      {3101, 3000},  // web view -> web view -> Teams
      {3000, 3000},  // explorer is another program
      {500, 500},    // a web view under svchost stays itself
      {501, 501},    // ... under explorer
      {502, 502},    // ... under services, any case
      {700, 700},    // its own parent
      {800, 800},    // parent gone
      {4242, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = app_root(table, c.pid);
    // ASSERT stops the row loop before dereferencing r when presence disagrees.
    ASSERT_EQ(r.has_value(), c.root.has_value()) << c.pid;
    if (r) {
      EXPECT_EQ(r->pid, *c.root) << c.pid;
    }
  }
}

// Each step moves one parent up, and the walk gives up after 32 steps.
TEST(AppRoot, StopsAfter32StepsUpALongOrCyclicChain) {
  std::vector<ProcessEntry> chain;
  // Pid 1's parent 0 is absent, so without the step limit the walk from 40 would end at 1; 32
  // steps up from 40 land on 8.
  for (uint32_t pid = 1; pid <= 40; ++pid) chain.push_back({pid, pid - 1, "helper.exe"});
  EXPECT_EQ(app_root(ProcessTable(chain), 40)->pid, 8u);

  // In the two-process cycle, 32 steps alternate 10, 11, 10 … and end on 10.
  const ProcessTable cycle({{10, 11, "a.exe"}, {11, 10, "a.exe"}});
  EXPECT_EQ(app_root(cycle, 10)->pid, 10u);  // an even number of steps brings it back
}

// best_window only considers windows owned by a process of the given exe in the table, then takes
// the highest title_score. Window 2 scores 10 against the Chat screen's 1, while window 3 is owned
// by chrome.exe pid 100.
TEST(BestWindow, TeamsMeetingWindowBeatsItsChatScreen) {
  const auto table = teams_and_chrome();
  const std::vector<WindowInfo> windows{
      {1, 3000, "Chat | Microsoft Teams"},
      {2, 3000, "Reunião de planejamento | Microsoft Teams"},
      {3, 100, "Meet - outra reunião"},  // another app's window never counts
  };
  EXPECT_EQ(best_window(App::kTeams, "ms-teams.exe", table, windows)->handle, 2u);
}

// "Zoom Meeting" (10) beats "Zoom Workplace" (1) in either order. "Reunião" also scores 10, and as
// the later of two equal scores it wins, giving handle 12. The exe argument matches the table
// case-insensitively.
TEST(BestWindow, HighestScoreWinsInAnyOrderAndTiesGoToTheLater) {
  const auto table = teams_and_chrome();
  const WindowInfo meeting{10, 2000, "Zoom Meeting"};
  const WindowInfo workplace{11, 2000, "Zoom Workplace"};
  EXPECT_EQ(best_window(App::kZoom, "zoom.exe", table, {meeting, workplace})->handle, 10u);
  EXPECT_EQ(best_window(App::kZoom, "zoom.exe", table, {workplace, meeting})->handle, 10u);
  const WindowInfo other{12, 2000, "Reunião"};
  EXPECT_EQ(best_window(App::kZoom, "ZOOM.EXE", table, {meeting, other, workplace})->handle, 12u);
}

// Three ways to get nothing: no exe at all, a window owner (31337) missing from the table, and a
// browser window whose title scores 0.
TEST(BestWindow, NothingQualifiesWithoutExeOwnerInTableOrPositiveScore) {
  const auto table = teams_and_chrome();
  EXPECT_FALSE(best_window(App::kZoom, std::nullopt, table, {{1, 2000, "Zoom Meeting"}}));
  EXPECT_FALSE(best_window(App::kZoom, "zoom.exe", table, {{1, 31337, "Zoom Meeting"}}));
  EXPECT_FALSE(best_window(App::kChrome, "chrome.exe", table, {{1, 100, "Caixa de entrada - Gmail"}}));
}

// For App::kZoom and App::kTeams the answer is true without reading any title, even for an unknown
// handle, as title_reads stays 0. Browsers have their current title read and checked, so changing
// fake.titles flips the answer, and handle 8, never added, gives false.
TEST(IsMeetingWindow, BrowsersAreAskedForTheirCurrentTitle) {
  FakeDesktop fake;
  fake.add_window(7, 100, "Meet - abc");
  EXPECT_TRUE(is_meeting_window(App::kZoom, 999, fake));
  EXPECT_TRUE(is_meeting_window(App::kTeams, 999, fake));
  EXPECT_EQ(fake.title_reads, 0);
  EXPECT_TRUE(is_meeting_window(App::kChrome, 7, fake));
  fake.titles[7] = "Caixa de entrada - Gmail";
  EXPECT_FALSE(is_meeting_window(App::kChrome, 7, fake));
  EXPECT_FALSE(is_meeting_window(App::kEdge, 8, fake));
}

// The picked window has no title to read: it shows what the user chose to share, for every app.
TEST(IsMeetingWindow, ThePickedWindowAlwaysShowsTheMeeting) {
  FakeDesktop fake;
  // platform::kPickedWindow is accepted for each listed app with no title at all. Handle 5 was
  // never added to the fake, so it has no title and is rejected.
  for (App app : {App::kChrome, App::kFirefox, App::kEdge, App::kOutro}) {
    EXPECT_TRUE(is_meeting_window(app, platform::kPickedWindow, fake));
    // An untitled window of the same app does not.
    EXPECT_FALSE(is_meeting_window(app, 5, fake));
  }
}

// The listing sorts by pid, then by state with inactive before active. It collapses the duplicated
// (30, active) pair, drops pid 0, and names states "parado", "tocando" and "expirado". When the
// desktop reports an error, the result is that error with the same message.
TEST(AudioSessionListing, SortsByPidThenStateAndMergesDevices) {
  FakeDesktop fake;
  fake.render_sessions = {{30, AudioSessionState::kActive},  {10, AudioSessionState::kInactive},
                          {30, AudioSessionState::kActive},  {10, AudioSessionState::kActive},
                          {20, AudioSessionState::kExpired}, {0, AudioSessionState::kActive}};
  auto got = audio_session_listing(fake, platform::AudioFlow::kRender);
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre(AudioSession{10, "parado"}, AudioSession{10, "tocando"}, AudioSession{20, "expirado"},
                                AudioSession{30, "tocando"}));
  // Setting session_error makes the fake's session enumeration fail with this text.
  fake.session_error = "GetCount falhou";
  auto failed = audio_session_listing(fake, platform::AudioFlow::kRender);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "GetCount falhou");
}

// Collects each MicUser's id in order, so a test can compare identities without building whole
// MicUser values.
std::vector<std::string> ids(const std::vector<MicUser>& users) {
  std::vector<std::string> out;
  for (const auto& u : users) out.push_back(u.id);
  return out;
}

TEST(MicUsers, ConsentKeysCountOnlyWhileStartedAndNotStopped) {
  FakeDesktop fake;
  fake.add_mic_key(kZoomKey, true);
  fake.add_mic_key("C:#Apps#stopped.exe", true, 100, 200);
  fake.add_mic_key("C:#Apps#never.exe", true, 0, 0);
  fake.add_mic_key(kTeamsKey);
  fake.add_mic_key("NonPackaged");  // the subkey itself is not an app
  fake.consent->packaged.push_back({"Unreadable_stop", 100, std::nullopt});
  fake.consent->packaged.push_back({"Unreadable_start", std::nullopt, 0});
  auto desktop = fake.desktop();
  EXPECT_THAT(mic_users(desktop), ElementsAre(MicUser{kTeamsKey, "ms-teams.exe", App::kTeams},
                                              MicUser{kZoomKey, "zoom.exe", App::kZoom}));
}

// Ids here take the form "pid:<root pid>:<name as the table spells it>", while exe is lowercased.
// Renderers 101 and 102 both root at 100, so Chrome appears once, and the inactive session at pid
// 60 adds nothing.
TEST(MicUsers, ActiveCaptureSessionsAddTheirAppRootOnce) {
  FakeDesktop fake;
  fake.processes = {{900, 4, "explorer.exe"},     {100, 900, "Chrome.exe"},      {101, 100, "chrome.exe"},
                    {102, 100, "chrome.exe"},      {3000, 900, "ms-teams.exe"},   {3100, 3000, "msedgewebview2.exe"},
                    {50, 900, "recorder.exe"},     {60, 900, "idle.exe"}};
  fake.add_mic_key(kTeamsKey);
  fake.capture_sessions = {{101, AudioSessionState::kActive},  {102, AudioSessionState::kActive},
                           {3100, AudioSessionState::kActive}, {60, AudioSessionState::kInactive},
                           {50, AudioSessionState::kActive},   {4242, AudioSessionState::kActive}};
  auto desktop = fake.desktop();
  // 50 sorts first; Teams' web view maps to the consent key's exe; 4242 is not in the table.
  EXPECT_THAT(mic_users(desktop), ElementsAre(MicUser{kTeamsKey, "ms-teams.exe", App::kTeams},
                                              MicUser{"pid:50:recorder.exe", "recorder.exe", App::kOutro},
                                              MicUser{"pid:100:Chrome.exe", "chrome.exe", App::kChrome}));
}

// Pid 77 equals self_pid, and 78 and the consent key carry the engine's own executable name in
// another case. All three are dropped, so there are no microphone users even though both sessions
// are active.
TEST(MicUsers, TheEngineNeverDetectsItself) {
  FakeDesktop fake;
  fake.self_pid = 77;
  fake.processes = {{77, 1, "recorder-host.exe"}, {78, 1, "LUMO-CAP.EXE"}};
  fake.add_mic_key("C:#Users#ana#AppData#Local#Lumo#lumo-cap.exe", true);
  fake.capture_sessions = {{77, AudioSessionState::kActive}, {78, AudioSessionState::kActive}};
  auto desktop = fake.desktop();
  EXPECT_THAT(mic_users(desktop), IsEmpty());
}

// scene builds a fresh fake each time, so each block breaks exactly one source. With everything
// readable, the consent key and the session's root both appear. An unreadable consent store
// empties the whole answer, the session included, while a failed session listing or snapshot drops
// only the session-based entry.
TEST(MicUsers, FailuresShrinkTheAnswer) {
  auto scene = [] {
    FakeDesktop fake;
    fake.processes = {{100, 1, "slack.exe"}};
    fake.add_mic_key(kZoomKey, true);
    fake.capture_sessions = {{100, AudioSessionState::kActive}};
    return fake;
  };
  {
    auto fake = scene();
    auto desktop = fake.desktop();
    EXPECT_THAT(ids(mic_users(desktop)), ElementsAre(kZoomKey, "pid:100:slack.exe"));
  }
  {
    auto fake = scene();
    fake.consent.reset();
    auto desktop = fake.desktop();
    EXPECT_THAT(mic_users(desktop), IsEmpty());
  }
  {
    auto fake = scene();
    fake.session_error = "listagem falhou";
    auto desktop = fake.desktop();
    // mic_users reports the session-listing failure through this out parameter and still returns
    // the consent-based users.
    std::optional<Error> listing;
    EXPECT_THAT(ids(mic_users(desktop, &listing)), ElementsAre(kZoomKey));
    // Handed on, so the caller can say why nobody is seen on the microphone.
    ASSERT_TRUE(listing.has_value());
    EXPECT_THAT(fmt::format("{:#}", *listing), HasSubstr("listagem falhou"));
    // detect_meetings records the same failure in gaps.sessions and clears it on a later pass once
    // listing works again, so the gaps describe only the latest pass.
    DetectionGaps gaps;
    (void)detect_meetings(desktop, &gaps);
    ASSERT_TRUE(gaps.sessions.has_value());
    fake.session_error.reset();
    (void)detect_meetings(desktop, &gaps);
    EXPECT_FALSE(gaps.sessions.has_value());
  }
  {
    auto fake = scene();
    fake.snapshot_error = "snapshot falhou";
    auto desktop = fake.desktop();
    EXPECT_THAT(ids(mic_users(desktop)), ElementsAre(kZoomKey));
  }
}

// The only session is inactive and there are no consent keys, so there are no microphone users.
// Consent, capture sessions and the snapshot are each read once, and windows and render sessions
// are never listed, because no user needs a title.
TEST(DetectMeetings, AnIdlePassReadsEachSourceOnceAndListsNoWindows) {
  FakeDesktop fake;
  fake.processes = {{100, 1, "chrome.exe"}};
  fake.add_window(1, 100, "Meet - abc");
  fake.capture_sessions = {{100, AudioSessionState::kInactive}};
  auto desktop = fake.desktop();
  EXPECT_THAT(detect_meetings(desktop), IsEmpty());
  EXPECT_EQ(fake.consent_reads, 1);
  EXPECT_EQ(fake.capture_listings, 1);
  EXPECT_EQ(fake.snapshots, 1);
  EXPECT_EQ(fake.window_listings, 0);
  EXPECT_EQ(fake.render_listings, 0);
}

// Two Teams instances: 3900 is a root of its own, and 4100 is another root with child 4101, which
// owns the meeting window. Chrome records through renderer 101 but shows only an inbox.
FakeDesktop meeting_desktop() {
  FakeDesktop fake;
  fake.processes = {{900, 4, "explorer.exe"}, {4100, 900, "ms-teams.exe"}, {3900, 900, "ms-teams.exe"},
                    {4101, 4100, "ms-teams.exe"}, {100, 900, "chrome.exe"}, {101, 100, "chrome.exe"}};
  fake.add_mic_key(kTeamsKey);
  fake.add_window(1, 4100, "Chat | Microsoft Teams");
  fake.add_window(2, 4101, "Reunião semanal | Microsoft Teams");
  fake.add_window(3, 100, "Caixa de entrada - Gmail");
  fake.capture_sessions = {{101, AudioSessionState::kActive}};
  return fake;
}

// The consent key's exe leads to the Teams roots, and root_pid is 3900, the first pid find_roots
// gives. The title comes from window 2, owned by 4101, as the best-scored window of any
// ms-teams.exe process, and one window listing serves both detections.
TEST(DetectMeetings, GivesRootWindowAndPlatformPerMicrophoneUser) {
  auto fake = meeting_desktop();
  auto desktop = fake.desktop();
  const auto found = detect_meetings(desktop);
  EXPECT_EQ(fake.window_listings, 1);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (MeetingDetection{kTeamsKey, "ms-teams.exe", App::kTeams, "Reunião semanal | Microsoft Teams",
                                        3900u, MeetingPlatform::kTeamsApp}));
  // Chrome uses the microphone but shows no meeting site: detected, never chosen.
  EXPECT_EQ(found[1], (MeetingDetection{"pid:100:chrome.exe", "chrome.exe", App::kChrome, std::nullopt, 100u,
                                        std::nullopt}));
  EXPECT_EQ(choose_meeting(found)->id, kTeamsKey);
}

// For a session-based detection the root comes from app_root of the recording pid (701 climbs to
// 700), not from find_roots, whose first chromium root would be 300.
TEST(DetectMeetings, TheBrowserInstanceHoldingTheMicrophoneIsTheRootNotTheOldestOne) {
  FakeDesktop fake;
  // Two separate Chromium instances; the newer one's audio service records.
  fake.processes = {{300, 1, "chromium"}, {301, 300, "chromium"}, {700, 1, "chromium"}, {701, 700, "chromium"}};
  fake.add_window(1, 700, "Meet - abc-defg-hij - Chromium");
  fake.capture_sessions = {{701, AudioSessionState::kActive}};
  auto desktop = fake.desktop();
  const auto found = detect_meetings(desktop);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, "pid:700:chromium");
  EXPECT_EQ(found[0].root_pid, 700u);
}

TEST(DetectMeetings, ChromeIsChosenOnlyWhileItShowsAMeetingSite) {
  FakeDesktop fake;
  fake.processes = {{100, 900, "chrome.exe"}, {101, 100, "chrome.exe"}};
  fake.add_mic_key(kChromeKey, true);
  fake.add_window(3, 101, "Caixa de entrada - Gmail");
  auto desktop = fake.desktop();
  auto found = detect_meetings(desktop);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_FALSE(choose_meeting(found));

  // After this window is added, the Meet title on root 100 outscores the inbox on 101, matching
  // despite its capitals, so the chosen detection takes its platform, title and root.
  fake.add_window(4, 100, "MEET - abc-defg-hij - Google Chrome");
  found = detect_meetings(desktop);
  const auto chosen = choose_meeting(found);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->platform, MeetingPlatform::kMeet);
  EXPECT_EQ(chosen->title, "MEET - abc-defg-hij - Google Chrome");
  EXPECT_EQ(chosen->root_pid, 100u);
}

// Without a process table the consent detection keeps its id, exe and app but gets no root, title
// or platform, and choose_meeting needs a root.
TEST(DetectMeetings, AFailedSnapshotGivesDetectionsWithoutRoots) {
  auto fake = meeting_desktop();
  fake.snapshot_error = "CreateToolhelp32Snapshot falhou";
  auto desktop = fake.desktop();
  const auto found = detect_meetings(desktop);
  ASSERT_EQ(found.size(), 1u);  // the session-based Chrome needs the snapshot too
  EXPECT_EQ(found[0], (MeetingDetection{kTeamsKey, "ms-teams.exe", App::kTeams, std::nullopt, std::nullopt,
                                        std::nullopt}));
  EXPECT_FALSE(choose_meeting(found));
}

// choose_meeting returns the first detection with a root pid and an app other than App::kOutro;
// Chrome, Edge and Firefox also need a platform. Slack qualifies with neither title nor platform,
// so "e" wins over the later Firefox meeting, and the last call shows list order deciding between
// two qualifying entries.
TEST(ChooseMeeting, FirstWithRootKnownAppAndForBrowsersAPlatform) {
  const MeetingDetection no_root{"a", "zoom.exe", App::kZoom, std::nullopt, std::nullopt, MeetingPlatform::kZoomApp};
  const MeetingDetection other{"b", "rec.exe", App::kOutro, "x", 5u, std::nullopt};
  const MeetingDetection edge_plain{"c", "msedge.exe", App::kEdge, "Bing", 6u, std::nullopt};
  const MeetingDetection firefox_meet{"d", "firefox.exe", App::kFirefox, "Meet - x", 7u, MeetingPlatform::kMeet};
  const MeetingDetection slack{"e", "slack.exe", App::kSlack, std::nullopt, 8u, std::nullopt};
  EXPECT_FALSE(choose_meeting({}));
  EXPECT_FALSE(choose_meeting({no_root, other, edge_plain}));
  EXPECT_EQ(choose_meeting({no_root, other, edge_plain, slack, firefox_meet})->id, "e");
  EXPECT_EQ(choose_meeting({firefox_meet, slack})->id, "d");
}

// Members are written sorted by key, and "at" is whole seconds since the epoch with milliseconds
// dropped, so 999 ms still gives 1765000000. Times before the epoch give 0, missing platform,
// root_pid and title become null, and quotes in the title are escaped. The ended event carries
// only at, event and id.
TEST(DetectionEvent, CompactMembersInByteOrderWithNullsForWhatIsUnknown) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1'765'000'000)) +
                  std::chrono::milliseconds(999);
  const MeetingDetection full{kTeamsKey, "ms-teams.exe", App::kTeams, "Reunião \"diária\"", 3900u,
                              MeetingPlatform::kTeamsApp};
  EXPECT_EQ(json_compact(detection_event(full, at)),
            "{\"app\":\"teams\",\"at\":1765000000,\"event\":\"meeting_started\",\"id\":\"MSTeams_8wekyb3d8bbwe\","
            "\"platform\":\"teams-app\",\"root_pid\":3900,\"title\":\"Reunião \\\"diária\\\"\"}");
  const MeetingDetection bare{"pid:9:x.exe", "x.exe", App::kOutro, std::nullopt, std::nullopt, std::nullopt};
  const auto before_1970 = std::chrono::system_clock::time_point(std::chrono::seconds(-5));
  EXPECT_EQ(json_compact(detection_event(bare, before_1970)),
            "{\"app\":\"outro\",\"at\":0,\"event\":\"meeting_started\",\"id\":\"pid:9:x.exe\",\"platform\":null,"
            "\"root_pid\":null,\"title\":null}");
  EXPECT_EQ(json_compact(meeting_ended_event("pid:9:x.exe", at)),
            "{\"at\":1765000000,\"event\":\"meeting_ended\",\"id\":\"pid:9:x.exe\"}");
}

// A Linux desktop as /proc shows it: no ".exe", browsers whose audio service and renderers
// run the browser's own executable, a comm cut to 15 bytes where the exe link is refused,
// WebKitGTK's web process inside bubblewrap.
std::vector<ProcessEntry> linux_processes() {
  // Pid 1000 is a Chromium tree with zygote, renderer and audio service beneath it, and 6000 is a
  // separate chrome tree. Zoom's 4001 is started by a launcher, and the WhatsApp app's web process
  // sits two bwrap levels down; 5100 is a web process directly under systemd.
  return {
      {1, 0, "systemd"},
      {800, 1, "systemd"},
      {900, 800, "gnome-shell"},
      {1000, 900, "chromium"},
      {1001, 1000, "chromium"},  // zygote
      {1002, 1001, "chromium"},  // renderer
      {1010, 1000, "chromium"},  // audio service
      {1020, 1000, "chrome_crashpad_handler"},
      {2000, 900, "firefox-esr"},
      {2001, 2000, "firefox-esr"},
      {3000, 900, "teams-for-linux"},
      {3001, 3000, "teams-for-linux"},
      {4000, 900, "ZoomLauncher"},
      {4001, 4000, "zoom"},
      {5000, 900, "whatsapp-for-linux"},
      {5001, 5000, "bwrap"},
      {5002, 5001, "bwrap"},
      {5003, 5002, "WebKitWebProcess"},
      {5004, 5000, "whatsapp-for-li"},
      {5100, 800, "WebKitWebProces"},
      {6000, 900, "chrome"},
      {6001, 6000, "chrome"},
  };
}

// On Linux the exe is the lowercased process name with no ".exe" added. Helpers of these apps, the
// desktop shell and any name ending in ".exe" classify as App::kOutro with no exe.
TEST(LinuxNames, ClassifyRootAndInstancesOfEachMeetingApp) {
  struct Case {
    const char* name;         // as /proc reports it
    App app;
    std::optional<std::string> exe;
  };
  const Case classify[] = {
      {"chrome", App::kChrome, "chrome"},
      {"google-chrome", App::kChrome, "google-chrome"},
      {"chromium", App::kChrome, "chromium"},
      {"Chromium-Browser", App::kChrome, "chromium-browser"},
      {"firefox", App::kFirefox, "firefox"},
      {"firefox-esr", App::kFirefox, "firefox-esr"},
      {"firefox-bin", App::kFirefox, "firefox-bin"},
      {"msedge", App::kEdge, "msedge"},
      {"microsoft-edge", App::kEdge, "microsoft-edge"},
      {"zoom", App::kZoom, "zoom"},  // not the Windows default "zoom.exe"
      {"ZoomLauncher", App::kZoom, "zoomlauncher"},
      {"slack", App::kSlack, "slack"},
      {"teams", App::kTeams, "teams"},
      {"teams-for-linux", App::kTeams, "teams-for-linux"},  // not "ms-teams.exe"
      {"webex", App::kWebex, "webex"},
      {"CiscoCollabHost", App::kWebex, "ciscocollabhost"},
      {"whatsapp-for-linux", App::kWhatsapp, "whatsapp-for-linux"},
      {"whatsdesk", App::kWhatsapp, "whatsdesk"},
      // Not meeting apps, nor their helpers.
      {"chrome-sandbox", App::kOutro, std::nullopt},
      {"chrome_crashpad_handler", App::kOutro, std::nullopt},
      {"WebKitWebProcess", App::kOutro, std::nullopt},
      {"gnome-shell", App::kOutro, std::nullopt},
      {"chromium.exe", App::kOutro, std::nullopt},
  };
  for (const auto& c : classify) {
    const auto got = classify_app(c.name);
    EXPECT_EQ(app_key(got.app), app_key(c.app)) << c.name;
    EXPECT_EQ(got.exe, c.exe) << c.name;
  }

  // app_root also climbs through bwrap and WebKitWebProcess to the hosting app, but a launcher or
  // crash handler with another name ends the walk.
  const ProcessTable table(linux_processes());
  struct Root {
    uint32_t pid;
    uint32_t root;
    App app;
  };
  const Root roots[] = {
      {1010, 1000, App::kChrome},    // Chromium's audio service -> the browser
      {1002, 1000, App::kChrome},    // renderer -> zygote -> browser
      {1020, 1020, App::kOutro},     // the crash handler is another program
      {6001, 6000, App::kChrome},
      {2001, 2000, App::kFirefox},
      {3001, 3000, App::kTeams},
      {4001, 4001, App::kZoom},      // the launcher is another program
      {5003, 5000, App::kWhatsapp},  // web process -> bwrap -> bwrap -> the app
      {5004, 5000, App::kWhatsapp},  // a comm cut to 15 bytes is still the app
      {5100, 5100, App::kOutro},     // a web process under systemd stays itself
  };
  // The root's own name must also classify as the expected app, so the walk has to end on the
  // program itself, not on a helper.
  for (const auto& r : roots) {
    const auto got = app_root(table, r.pid);
    ASSERT_TRUE(got) << r.pid;
    EXPECT_EQ(got->pid, r.root) << r.pid;
    EXPECT_EQ(app_key(classify_app(got->name).app), app_key(r.app)) << r.pid;
  }

  struct Instances {
    const char* exe;
    std::vector<uint32_t> pids;
  };
  // find_roots ignores case, so "CHROMIUM" finds 1000. "zoom" finds only 4001 because its parent
  // is the launcher, and "chromium.exe" finds nothing because the suffix is not ignored.
  const Instances instances[] = {
      {"chromium", {1000}}, {"CHROMIUM", {1000}},         {"firefox-esr", {2000}}, {"zoom", {4001}},
      {"teams-for-linux", {3000}}, {"whatsapp-for-linux", {5000}}, {"chromium.exe", {}},
  };
  for (const auto& i : instances) {
    std::vector<uint32_t> pids;
    for (const auto& r : find_roots(table, i.exe)) pids.push_back(r.pid);
    EXPECT_EQ(pids, i.pids) << i.exe;
  }
}

// Audio service 1010 roots at 1000, whose best window is the Meet one, so the detection gets kMeet
// and that title. Web process 5003 roots at 5000, which has no window and so no title or platform,
// yet it is still listed. The Chromium entry comes first and is chosen.
TEST(LinuxNames, ChromiumSpeakingThroughItsAudioServiceIsAMeetMeeting) {
  FakeDesktop fake;
  fake.processes = linux_processes();
  fake.add_window(1, 1000, "Caixa de entrada - Chromium");
  fake.add_window(2, 1000, "Meet - abc-defg-hij - Chromium");
  fake.add_window(3, 4001, "Zoom Workplace");
  fake.capture_sessions = {{1010, AudioSessionState::kActive}, {5003, AudioSessionState::kActive}};
  auto desktop = fake.desktop();
  const auto found = detect_meetings(desktop);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0], (MeetingDetection{"pid:1000:chromium", "chromium", App::kChrome, "Meet - abc-defg-hij - Chromium",
                                        1000u, MeetingPlatform::kMeet}));
  EXPECT_EQ(found[1], (MeetingDetection{"pid:5000:whatsapp-for-linux", "whatsapp-for-linux", App::kWhatsapp,
                                        std::nullopt, 5000u, std::nullopt}));
  EXPECT_EQ(choose_meeting(found)->id, "pid:1000:chromium");
}

// Chromium on Wayland: its windows are not listed, so only its session file can tell.
FakeDesktop wayland_chromium_desktop() {
  FakeDesktop fake;
  // Audio service 1010 records under browser 1000, the pid whose session files the cases below
  // supply.
  fake.processes = {{1, 0, "systemd"}, {1000, 1, "chromium"}, {1010, 1000, "chromium"}};
  fake.capture_sessions = {{1010, AudioSessionState::kActive}};
  return fake;
}

// Builds a Chromium session file holding one navigation with the given address and title, written
// by the test SnssWriter.
platform::BrowserSessionFile chromium_session(std::string_view url, std::u16string_view title) {
  return {platform::SessionFormat::kChromiumSnss, testing::SnssWriter().navigation(1, 0, url, title).bytes()};
}

// With no readable window, the browser's session files are read exactly once. A tab on a meeting
// address supplies the platform and the tab's title, or the address when the title is empty.
// Landing pages, no files or a read error leave the detection without a platform, and gaps then
// names the browser.
TEST(DetectMeetings, ABrowserWithoutWindowsTakesItsPlatformFromAMeetingTab) {
  struct Case {
    const char* name;
    std::vector<platform::BrowserSessionFile> files;
    std::optional<std::string> error;
    std::optional<MeetingPlatform> platform;
    std::optional<std::string> title;
  };
  // Firefox session JSON, compressed by mozlz4_of below: the first tab is ordinary mail and the
  // second is a Zoom web join address with an empty title.
  const std::string firefox_json =
      R"({"windows":[{"tabs":[{"entries":[{"url":"https://mail.example/","title":"Mail"}],"index":1},)"
      R"({"entries":[{"url":"https://app.zoom.us/wc/81234567890/join","title":""}],"index":1}]}]})";
  const Case cases[] = {
      {"meet tab", {chromium_session("https://meet.google.com/abc-defg-hij", u"Meet - abc-defg-hij")}, std::nullopt,
       MeetingPlatform::kMeet, "Meet - abc-defg-hij"},
      {"untitled tab gives its address",
       {chromium_session("https://mail.example/", u"Mail"),
        {platform::SessionFormat::kFirefoxMozLz4, testing::mozlz4_of(firefox_json)}},
       std::nullopt, MeetingPlatform::kZoomWeb, "https://app.zoom.us/wc/81234567890/join"},
      {"landing page", {chromium_session("https://meet.google.com/", u"Google Meet")}, std::nullopt, std::nullopt,
       std::nullopt},
      {"no tabs", {}, std::nullopt, std::nullopt, std::nullopt},
      {"unreadable profile", {}, "perfil ilegível", std::nullopt, std::nullopt},
  };
  // Each case starts from a fresh desktop, so browser_session_reads counts that case alone.
  for (const auto& c : cases) {
    auto fake = wayland_chromium_desktop();
    fake.browser_session_files[1000] = c.files;
    fake.browser_sessions_error = c.error;
    auto desktop = fake.desktop();
    DetectionGaps gaps;
    const auto found = detect_meetings(desktop, &gaps);
    ASSERT_EQ(found.size(), 1u) << c.name;
    EXPECT_EQ(found[0], (MeetingDetection{"pid:1000:chromium", "chromium", App::kChrome, c.title, 1000u, c.platform}))
        << c.name;
    // A browser left unrecognised is named, with the reason that no window could be read.
    EXPECT_TRUE(gaps.no_windows) << c.name;
    EXPECT_EQ(gaps.unrecognised_browsers,
              c.platform ? std::vector<std::string>{} : std::vector<std::string>{"chromium"})
        << c.name;
    EXPECT_EQ(fake.browser_session_reads, 1) << c.name;
    EXPECT_EQ(choose_meeting(found).has_value(), c.platform.has_value()) << c.name;
  }
}

// Session files are a fallback. A window title naming a platform keeps it and no file is read. A
// window with no meeting site is replaced by the tab's platform and title. A browser not using the
// microphone, or a non-browser app, never has its files read.
TEST(DetectMeetings, TabsAreReadOnlyForABrowserUsingTheMicrophoneWhoseWindowShowsNoMeeting) {
  const auto meet_tab = chromium_session("https://meet.google.com/abc-defg-hij", u"Meet - abc-defg-hij");
  {
    // A window title naming a platform wins: the tabs are not read.
    auto fake = wayland_chromium_desktop();
    fake.add_window(1, 1000, "Zoom Meeting - Chromium");
    fake.browser_session_files[1000] = {meet_tab};
    auto desktop = fake.desktop();
    const auto found = detect_meetings(desktop);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].platform, MeetingPlatform::kZoomWeb);
    EXPECT_EQ(found[0].title, "Zoom Meeting - Chromium");
    EXPECT_EQ(fake.browser_session_reads, 0);
  }
  {
    // A window without a meeting site: the tab's platform and title replace it.
    auto fake = wayland_chromium_desktop();
    fake.add_window(1, 1000, "Caixa de entrada - Chromium");
    fake.browser_session_files[1000] = {meet_tab};
    auto desktop = fake.desktop();
    const auto found = detect_meetings(desktop);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].platform, MeetingPlatform::kMeet);
    EXPECT_EQ(found[0].title, "Meet - abc-defg-hij");
  }
  {
    // Not a microphone user, or not a browser: never read.
    auto fake = wayland_chromium_desktop();
    // With no capture sessions there are no microphone users, so nothing is detected. Then slack
    // at 2000 records, but as a non-browser it takes no platform from the Meet tab stored for it.
    fake.capture_sessions.clear();
    fake.processes.push_back({2000, 1, "slack"});
    fake.browser_session_files[1000] = {meet_tab};
    fake.browser_session_files[2000] = {meet_tab};
    auto desktop = fake.desktop();
    EXPECT_THAT(detect_meetings(desktop), IsEmpty());
    fake.capture_sessions = {{2000, AudioSessionState::kActive}};
    const auto found = detect_meetings(desktop);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].platform, std::nullopt);
    EXPECT_EQ(fake.browser_session_reads, 0);
  }
}

}  // namespace
}  // namespace lumo
