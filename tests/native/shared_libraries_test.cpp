// The native desktop's libraries are opened at run time: every function each family calls
// resolves from the installed libraries and works, and a missing library or function is an
// error that names it with the loader's reason.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The tables themselves are under test here, not the calls the backend makes through them.
#define LUMO_PULSE_LIBRARY_DEFINITION
#define LUMO_X11_LIBRARY_DEFINITION
#define LUMO_SECRET_LIBRARY_DEFINITION
#define LUMO_DBUS_LIBRARY_DEFINITION
#define LUMO_PIPEWIRE_LIBRARY_DEFINITION
#include "platform/linux/dbus_library.h"
#include "platform/linux/pipewire_library.h"
#include "platform/linux/pulse_library.h"
#include "platform/linux/secret_library.h"
#include "platform/shared_library.h"
#include "platform/linux/x11_library.h"

namespace lumo::platform::native_linux {
namespace {

std::string text_of(const Status& s) { return s.ok() ? std::string() : s.error().to_string_alternate(); }

TEST(SharedLibraries, EveryFamilyResolvesEveryFunctionItCalls) {
  // One family: its loader succeeds and every entry of its table is filled.
#define LUMO_EXPECT_RESOLVED(lib, name) EXPECT_NE(api.name, nullptr) << #name;
#define LUMO_EXPECT_FAMILY(load, api_table, FUNCTIONS) \
  {                                                    \
    const Status loaded = load();                      \
    ASSERT_TRUE(loaded.ok()) << text_of(loaded);       \
    const auto& api = api_table;                       \
    FUNCTIONS(LUMO_EXPECT_RESOLVED)                    \
  }
  LUMO_EXPECT_FAMILY(load_pulse, g_pulse_api, LUMO_PULSE_FUNCTIONS)
  LUMO_EXPECT_FAMILY(load_x11, g_x11_api, LUMO_X11_FUNCTIONS)
  LUMO_EXPECT_FAMILY(load_secret, g_secret_api, LUMO_SECRET_FUNCTIONS)
  LUMO_EXPECT_FAMILY(load_dbus, g_dbus_api, LUMO_DBUS_FUNCTIONS)
  LUMO_EXPECT_FAMILY(load_pipewire, g_pipewire_api, LUMO_PIPEWIRE_FUNCTIONS)
#undef LUMO_EXPECT_FAMILY
#undef LUMO_EXPECT_RESOLVED
}

TEST(SharedLibraries, TheResolvedFunctionsAreTheLibrariesOwn) {
  ASSERT_TRUE(load_pulse().ok());
  EXPECT_STREQ(g_pulse_api.pa_strerror(PA_OK), "OK");
  pa_sample_spec spec{PA_SAMPLE_S16LE, 16000, 1};
  EXPECT_NE(g_pulse_api.pa_sample_spec_valid(&spec), 0);
  EXPECT_EQ(g_pulse_api.pa_usec_to_bytes(PA_USEC_PER_SEC, &spec), 32000u);

  ASSERT_TRUE(load_secret().ok());
  gchar* copy = g_secret_api.g_strdup("reunião");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "reunião");
  EXPECT_TRUE(g_secret_api.g_utf8_validate(copy, -1, nullptr));
  g_secret_api.g_free(copy);
  EXPECT_FALSE(g_secret_api.g_utf8_validate("\xC3(", -1, nullptr));

  ASSERT_TRUE(load_x11().ok());
  // A local display number nobody serves: Xlib answers at once, without a connection.
  EXPECT_EQ(g_x11_api.XOpenDisplay(":65000"), nullptr);

  ASSERT_TRUE(load_dbus().ok());
  DBusMessage* m = g_dbus_api.dbus_message_new_method_call("org.example.Lumo", "/org/example/Lumo",
                                                           "org.example.Lumo", "Ping");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(g_dbus_api.dbus_message_get_type(m), DBUS_MESSAGE_TYPE_METHOD_CALL);
  EXPECT_STREQ(g_dbus_api.dbus_message_get_path(m), "/org/example/Lumo");
  g_dbus_api.dbus_message_unref(m);

  ASSERT_TRUE(load_pipewire().ok());
  g_pipewire_api.pw_init(nullptr, nullptr);
  // A loop needs no server: made and destroyed by the library itself.
  pw_loop* loop = g_pipewire_api.pw_loop_new(nullptr);
  ASSERT_NE(loop, nullptr);
  g_pipewire_api.pw_loop_destroy(loop);
}

TEST(SharedLibraries, AMissingLibraryIsNamedWithTheLoadersReason) {
  const auto handle = open_shared_library("liblumo-missing.so.1");
  ASSERT_FALSE(handle.ok());
  const std::string text = handle.error().to_string_alternate();
  EXPECT_NE(text.find("liblumo-missing.so.1"), std::string::npos) << text;
  EXPECT_NE(text.find("cannot open shared object file"), std::string::npos) << text;
}

TEST(SharedLibraries, AMissingFunctionNamesTheLibraryAndTheFunction) {
  const auto handle = open_shared_library("libpulse.so.0");
  ASSERT_TRUE(handle.ok()) << handle.error().to_string_alternate();
  const auto found = find_symbol(*handle, "libpulse.so.0", "pa_context_new");
  ASSERT_TRUE(found.ok());
  EXPECT_NE(*found, nullptr);
  const auto missing = find_symbol(*handle, "libpulse.so.0", "pa_lumo_no_such_function");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "libpulse.so.0 não exporta pa_lumo_no_such_function");
}

}  // namespace
}  // namespace lumo::platform::native_linux
