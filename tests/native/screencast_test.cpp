// The Wayland window capture's parts that need no desktop: which sources are asked for, where
// the portal answers, how the consent's token is kept, and the pixel layouts a stream may
// deliver turned into the BGRA rows the frame slot holds.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <stop_token>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/screencast_parts.h"
#include "platform/linux/screencast_portal.h"
#include "support/temp_dir.h"

namespace lumo::platform::native_linux {
namespace {

TEST(ScreenCastSources, AWindowWhereOfferedElseAMonitorElseNothing) {
  struct Case {
    uint32_t available;
    std::optional<uint32_t> want;
  };
  const std::vector<Case> cases = {
      {kSourceMonitor | kSourceWindow, kSourceWindow},
      {kSourceWindow, kSourceWindow},
      {kSourceMonitor, kSourceMonitor},
      {kSourceMonitor | 4, kSourceMonitor},  // a virtual monitor is never asked for
      {4, std::nullopt},
      {0, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_source_types(c.available), c.want) << c.available;
}

TEST(ScreenCastRequests, PathIsTheSenderWithoutColonAndDotsThenTheToken) {
  EXPECT_EQ(portal_request_path(":1.42", "lumo_7_1"), "/org/freedesktop/portal/desktop/request/1_42/lumo_7_1");
  EXPECT_EQ(portal_request_path(":12.3.4", "t"), "/org/freedesktop/portal/desktop/request/12_3_4/t");
}

TEST(ScreenCastRequests, ResponseCodesInWords) {
  EXPECT_EQ(portal_response_text(0), "aceito");
  EXPECT_EQ(portal_response_text(1), "o usuário cancelou a escolha da janela");
  EXPECT_EQ(portal_response_text(2), portal_response_text(77));
  EXPECT_NE(portal_response_text(2), portal_response_text(1));
}

TEST(RestoreToken, RoundTripReplacesTheOldTokenAndOnlyTheUserMayReadIt) {
  const auto dir = testing::fresh_test_dir("screencast_token_round_trip");
  const auto file = dir / "sub" / "screencast-token";
  EXPECT_FALSE(read_restore_token(file));  // none yet
  ASSERT_TRUE(write_restore_token(file, "b5c228af-5794-4540-919d-73dd4006b733").ok());
  EXPECT_EQ(read_restore_token(file), "b5c228af-5794-4540-919d-73dd4006b733");
  // A file left readable by others (an older write, a copy) gets the user's rights only.
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_restore_token(file, "segundo").ok());
  EXPECT_EQ(read_restore_token(file), "segundo");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Nothing is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(RestoreToken, AFileThatHoldsNoSingleTokenOffersNone) {
  const auto dir = testing::fresh_test_dir("screencast_token_damaged");
  const auto file = dir / "screencast-token";
  const std::vector<std::string> damaged = {"", "\n", "dois\ntokens\n", std::string("nul\0x", 5),
                                            std::string(600, 'a')};
  for (const auto& text : damaged) {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << text;
    }
    EXPECT_FALSE(read_restore_token(file)) << fmt::format("{:?}", text);
  }
  // Neither is one written.
  EXPECT_FALSE(write_restore_token(file, "com\nquebra").ok());
  EXPECT_FALSE(write_restore_token(file, "").ok());
}

// One 2x2 picture with padded rows, in every layout: the same BGRA rows come out, opaque.
TEST(PixelConversion, EveryLayoutGivesTheSameOpaqueBgraRowsWithoutThePadding) {
  // Colours as (r, g, b); the source alpha/x byte is deliberately not 255.
  const uint8_t colours[4][3] = {{200, 10, 20}, {1, 2, 3}, {0, 255, 128}, {90, 80, 70}};
  const size_t stride = 2 * 4 + 5;  // 5 bytes of padding at each row's end
  std::vector<uint8_t> want = {20, 10, 200, 255, 3, 2, 1, 255, 128, 255, 0, 255, 70, 80, 90, 255};
  struct Layout {
    PixelOrder order;
    int r, g, b, x;  // byte positions in a pixel
  };
  const std::vector<Layout> layouts = {{PixelOrder::kBgrx, 2, 1, 0, 3},
                                       {PixelOrder::kBgra, 2, 1, 0, 3},
                                       {PixelOrder::kRgbx, 0, 1, 2, 3},
                                       {PixelOrder::kRgba, 0, 1, 2, 3}};
  for (const auto& l : layouts) {
    std::vector<uint8_t> src(stride * 2, 0xee);
    for (int i = 0; i < 4; ++i) {
      uint8_t* px = src.data() + (i / 2) * stride + (i % 2) * 4;
      px[l.r] = colours[i][0];
      px[l.g] = colours[i][1];
      px[l.b] = colours[i][2];
      px[l.x] = 7;
    }
    std::vector<uint8_t> out(100, 1);  // a larger buffer from an earlier frame is cut to size
    rows_to_bgra(src.data(), stride, 2, 2, l.order, out);
    EXPECT_EQ(out, want) << int(l.order);
  }
}

// Where there is no session bus the portal is absent: no bus is started on the side
// (libdbus's autolaunch for an X display), and a bus address nobody serves is the same.
TEST(ScreenCastPortal, NoSessionBusIsAnAbsentPortalAtOnce) {
  const auto dir = testing::fresh_test_dir("screencast_no_bus");
  struct Case {
    const char* address;  // nullptr: unset
    const char* what;
  };
  const std::vector<Case> cases = {
      {nullptr, "DBUS_SESSION_BUS_ADDRESS não definido"},
      {"unix:path=/nonexistent/lumo-bus", "sem barramento de sessão D-Bus"},
  };
  const char* old_address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_address = old_address ? old_address : "";
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = old_runtime ? old_runtime : "";
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);  // no "bus" socket there
  for (const auto& c : cases) {
    if (c.address) ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1);
    else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    PortalOpening got = open_screencast(std::nullopt, PortalLimits{}, std::stop_token{});
    EXPECT_FALSE(got.session);
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, PortalFailure::kAbsent);
    EXPECT_NE(got.error->text.find(c.what), std::string::npos) << got.error->text;
  }
  if (old_address) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_address.c_str(), 1);
  else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  if (old_runtime) ::setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace lumo::platform::native_linux
