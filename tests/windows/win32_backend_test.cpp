// The win32 backend's own behaviour, run under Wine by tests/windows/test_backend.py.
// The Python side passes the argument kArgumentProbe after "--probe" on the command line.

#include <windows.h>
// windows.h first: objbase.h needs its types.
#include <objbase.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "core/ticks.h"
#include "platform/audio_endpoint.h"
#include "platform/backend.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/data_protection.h"
#include "platform/environment.h"
#include "platform/file_lock.h"
#include "platform/file_kind.h"
#include "platform/random.h"
#include "platform/win32/win32_util.h"

namespace lumo::platform {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

Backend& win32_backend() {
  static Backend backend = make_win32_backend();
  return backend;
}

// Outside every ANSI code page at once: Portuguese, CJK and a character beyond the BMP.
constexpr char kArgumentProbe[] = "Reunião — ç 日本 \xF0\x9F\x8E\xA4 \"aspas\"";

// A thread that already lives in a single-threaded apartment still gets audio (the audio
// objects are free-threaded) and keeps its own apartment afterwards; a fresh thread joins the
// multithreaded one and has left it when the scope ends.
TEST(Win32Audio, EnteringAudioWorksFromEitherApartmentAndLeavesTheThreadAsItWas) {
  struct Case {
    const char* name;
    bool single_threaded_first;
    HRESULT sta_after;  // what joining a single-threaded apartment answers after the scope
  };
  const Case cases[] = {{"fresh thread", false, S_OK}, {"single-threaded apartment", true, S_FALSE}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool entered = false;
    HRESULT after = E_FAIL;
    std::thread t([&] {
      if (c.single_threaded_first && CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) != S_OK) return;
      {
        auto audio = win32_backend().audio_endpoints->enter_thread();
        entered = audio.ok();
      }
      after = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
      if (SUCCEEDED(after)) CoUninitialize();
      if (c.single_threaded_first) CoUninitialize();
    });
    t.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(after, c.sta_after);
  }
}

TEST(Win32Errors, CarryTheSystemTextAndTheCodeInHex) {
  struct Case {
    Error error;
    std::string code;
  };
  const Case cases[] = {
      {win32::win32_error("CreateFileW(x)", ERROR_FILE_NOT_FOUND), "(0x00000002)"},
      {win32::hresult_error("CoCreateInstance", E_ACCESSDENIED), "(0x80070005)"},
      {win32::hresult_error("Initialize", E_INVALIDARG), "(0x80070057)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    ASSERT_EQ(c.error.causes().size(), 1u);
    const std::string& cause = c.error.causes()[0];
    EXPECT_THAT(cause, testing::EndsWith(" " + c.code));
    // The system's own words come first, not the fallback.
    EXPECT_THAT(cause, Not(HasSubstr("sem descrição")));
    EXPECT_GT(cause.size(), c.code.size() + 3);
    EXPECT_THAT(cause, Not(HasSubstr("\r")));
    EXPECT_THAT(cause, Not(HasSubstr("\n")));
  }
  EXPECT_EQ(cases[0].error.message(), "CreateFileW(x)");
}

TEST(Win32Errors, CoreAudioCodesAreNamedAndUnknownCodesStillShowTheCode) {
  const Error audio = win32::hresult_error("IAudioClient::Initialize", static_cast<HRESULT>(0x88890008));
  EXPECT_EQ(audio.to_string_alternate(), "IAudioClient::Initialize: AUDCLNT_E_UNSUPPORTED_FORMAT (0x88890008)");
  const Error unknown = win32::hresult_error("x", static_cast<HRESULT>(0xE0A01234));
  EXPECT_EQ(unknown.to_string_alternate(), "x: erro do sistema sem descrição (0xE0A01234)");
}

TEST(Win32Errors, AnEmptyWhatGivesTheBareSystemText) {
  const Error e = win32::win32_error("", ERROR_INVALID_DATA);
  EXPECT_TRUE(e.causes().empty());
  EXPECT_THAT(e.message(), MatchesRegex(".+ \\(0x0000000D\\)"));
}

TEST(Win32Errors, LastErrorReadsTheCallingThreadsCode) {
  SetLastError(ERROR_ACCESS_DENIED);
  const Error e = win32::last_error("OpenProcess");
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_THAT(e.causes()[0], HasSubstr("(0x00000005)"));
}

TEST(Win32Errors, NtStatusKeepsItsCode) {
  const Error e = win32::ntstatus_error("BCryptGenRandom", static_cast<LONG>(0xC000000D));
  ASSERT_EQ(e.causes().size(), 1u);
  EXPECT_THAT(e.causes()[0], HasSubstr("(0xC000000D)"));
}

TEST(Win32Text, RoundTripsUtf8ThroughUtf16) {
  const std::string samples[] = {"", "ascii", kArgumentProbe, std::string("nul\0inside", 10)};
  for (const auto& s : samples) EXPECT_EQ(win32::narrow(win32::widen(s)), s);
  EXPECT_EQ(win32::widen("\xF0\x9F\x8E\xA4"), std::wstring(L"\xD83C\xDFA4"));
}

TEST(Win32Text, InvalidSequencesBecomeReplacementCharacters) {
  EXPECT_EQ(win32::narrow(win32::widen("a\xFF" "b")), "a\xEF\xBF\xBD" "b");
  // A lone surrogate from a UTF-16 name.
  EXPECT_EQ(win32::narrow(std::wstring(L"x\xD800y")), "x\xEF\xBF\xBDy");
}

TEST(Win32Clock, CounterConversionIsExactForAnyFrequencyAndUptime) {
  struct Case {
    int64_t counter, frequency, ticks;
  };
  const Case cases[] = {
      {0, 10'000'000, 0},
      {10'000'000, 10'000'000, 10'000'000},
      {3'579'545, 3'579'545, 10'000'000},  // ACPI PM timer: one second
      {1, 3'579'545, 2},                   // truncated, not rounded
      {2'400'000'000, 2'400'000'000, 10'000'000},
      // A year of uptime at 2.4 GHz: counter * 10^7 would overflow 64 bits.
      {2'400'000'000LL * 86'400 * 365, 2'400'000'000, 10'000'000LL * 86'400 * 365},
  };
  for (const auto& c : cases) EXPECT_EQ(counter_to_ticks(c.counter, c.frequency), c.ticks) << c.counter;
}

TEST(Win32Clock, TicksFollowTheSystemTimeIn100nsUnits) {
  Clock& clock = real_clock();
  FILETIME f0{}, f1{};
  GetSystemTimePreciseAsFileTime(&f0);
  const int64_t t0 = clock.ticks_100ns();
  clock.sleep_for(std::chrono::milliseconds(300));
  const int64_t t1 = clock.ticks_100ns();
  GetSystemTimePreciseAsFileTime(&f1);
  const auto as_int = [](FILETIME f) { return (static_cast<int64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  const int64_t wall = as_int(f1) - as_int(f0);
  // Both clocks measured the same interval, however long the machine made it.
  EXPECT_GE(t1 - t0, 2'900'000);
  EXPECT_LE(t1 - t0, wall + 10'000);
  EXPECT_GE(t1 - t0, wall * 9 / 10);
}

TEST(Win32Environment, DistinguishesUnsetEmptyAndUnicodeValues) {
  ASSERT_TRUE(SetEnvironmentVariableW(L"LUMO_WIN_TEST_EMPTY", L""));
  ASSERT_TRUE(SetEnvironmentVariableW(L"LUMO_WIN_TEST_TEXT", win32::widen(kArgumentProbe).c_str()));
  SetEnvironmentVariableW(L"LUMO_WIN_TEST_UNSET", nullptr);
  EXPECT_EQ(env_var("LUMO_WIN_TEST_UNSET"), std::nullopt);
  EXPECT_EQ(env_var("LUMO_WIN_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(env_var("LUMO_WIN_TEST_TEXT"), std::optional<std::string>(kArgumentProbe));
  EXPECT_EQ(env_var(""), std::nullopt);
}

TEST(Win32Environment, ReadsValuesLongerThanAnyFirstGuess) {
  // Near the system's limit of 32,767 characters per value.
  const std::string big(32'000, 'x');
  ASSERT_TRUE(SetEnvironmentVariableW(L"LUMO_WIN_TEST_BIG", win32::widen(big).c_str()));
  const auto value = env_var("LUMO_WIN_TEST_BIG");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->size(), big.size());
  EXPECT_TRUE(*value == big);
}

TEST(Win32DataProtection, RoundTripsAndRefusesWhatIsNotABlob) {
  DataProtection& dpapi = *win32_backend().data_protection;
  const std::string secret = "token-do-dispositivo-\x01\x02 ção";
  const std::span<const uint8_t> clear(reinterpret_cast<const uint8_t*>(secret.data()), secret.size());
  auto blob = dpapi.protect(clear, "Lumo device token");
  ASSERT_TRUE(blob.ok()) << blob.error().to_string_alternate();
  EXPECT_EQ(std::search(blob->begin(), blob->end(), clear.begin(), clear.end()), blob->end());
  auto opened = dpapi.unprotect(*blob);
  ASSERT_TRUE(opened.ok()) << opened.error().to_string_alternate();
  EXPECT_EQ(std::string(opened->begin(), opened->end()), secret);

  // Wine's DPAPI does not authenticate its blobs, so only a malformed one is checked here.
  auto refused = dpapi.unprotect(Bytes{1, 2, 3});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), MatchesRegex(".+ \\(0x.+\\)"));
}

TEST(Win32FileLock, OneHolderAtATimeUntilReleasedAndTheFolderCanThenBeMoved) {
  wchar_t temp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
  const std::filesystem::path dir = std::filesystem::path(temp) / L"lumo-lock-test-ção";
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  ASSERT_TRUE(std::filesystem::create_directories(dir / L"m-1"));
  const std::filesystem::path path = dir / L"m-1" / L"envio.lock";

  auto first = FileLock::try_lock(path);
  ASSERT_TRUE(first.ok()) << first.error().to_string_alternate();
  EXPECT_EQ(first->first, FileLock::Attempt::kLocked);
  // Another handle on the same file, as another process would open it, is refused at once.
  auto second = FileLock::try_lock(path);
  ASSERT_TRUE(second.ok()) << second.error().to_string_alternate();
  EXPECT_EQ(second->first, FileLock::Attempt::kBusy);

  first->second->release();
  auto third = FileLock::try_lock(path);
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(third->first, FileLock::Attempt::kLocked);
  third->second.reset();

  // Released, the folder can be moved away and deleted (the uploader's last step).
  std::filesystem::rename(dir / L"m-1", dir / L"moved", ec);
  EXPECT_FALSE(ec) << ec.message();
  auto missing = FileLock::try_lock(dir / L"no-such-folder" / L"envio.lock");
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().to_string_alternate(), MatchesRegex(".+ \\(0x.+\\)"));
  std::filesystem::remove_all(dir, ec);
  EXPECT_FALSE(ec) << ec.message();
}

// GoogleTest's regular expressions on Windows have no character classes.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (s[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(s[i]) == std::string_view::npos) return false;
  }
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Win32FileKind, ReparsePointsAreNeverTakenForFilesOrFolders) {
  namespace fs = std::filesystem;
  using lumo::platform::FileKind;
  using lumo::platform::file_kind_no_follow;
  const fs::path root = fs::temp_directory_path() / "lumo-file-kind";
  fs::remove_all(root);
  fs::create_directories(root / "pasta");
  std::ofstream(root / "bloco.ogg") << "x";
  EXPECT_EQ(file_kind_no_follow(root / "bloco.ogg"), FileKind::kRegular);
  EXPECT_EQ(file_kind_no_follow(root / "pasta"), FileKind::kDirectory);
  EXPECT_EQ(file_kind_no_follow(root / "nada"), FileKind::kMissing);
  // A symbolic link is a reparse point whatever it points at, so never a file or a folder.
  // Creating one may need a privilege the test lacks, and Wine 8's CreateSymbolicLinkW
  // succeeds without creating anything; a link that does exist must read as kOther.
  const DWORD unprivileged = 0x2;  // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
  CreateSymbolicLinkW((root / "link-pasta").c_str(), (root / "pasta").c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | unprivileged);
  CreateSymbolicLinkW((root / "link-bloco.ogg").c_str(), (root / "bloco.ogg").c_str(), unprivileged);
  for (const char* name : {"link-pasta", "link-bloco.ogg"}) {
    const FileKind kind = file_kind_no_follow(root / name);
    const bool exists = GetFileAttributesW((root / name).c_str()) != INVALID_FILE_ATTRIBUTES;
    EXPECT_EQ(kind, exists ? FileKind::kOther : FileKind::kMissing) << name;
  }
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(Win32Random, FillsBuffersAndMakesDistinctVersion4Uuids) {
  std::vector<uint8_t> buf(4096, 0);
  ASSERT_TRUE(fill_random(buf.data(), buf.size()).ok());
  std::set<uint8_t> seen(buf.begin(), buf.end());
  EXPECT_GT(seen.size(), 200u);
  EXPECT_TRUE(fill_random(nullptr, 0).ok());

  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    auto id = new_uuid_v4();
    ASSERT_TRUE(id.ok());
    EXPECT_TRUE(is_uuid_v4(*id)) << *id;
    ids.insert(*id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

TEST(Win32Console, ArgumentsComeFromTheWideCommandLineAsUtf8) {
  int argc = 0;
  char** argv = nullptr;
  const auto args = process_arguments(argc, argv);
  const auto probe = std::find(args.begin(), args.end(), "--probe");
  if (probe == args.end()) GTEST_SKIP() << "run without --probe";
  ASSERT_NE(probe + 1, args.end());
  EXPECT_EQ(probe[1], kArgumentProbe);
}

}  // namespace
}  // namespace lumo::platform
