/*
 * Lists the libdbus functions the backend calls in a single X-macro, and builds from that list
 * both a table of function pointers and the code in load_dbus() that fills it. Each entry X(lib,
 * name) pairs a symbol with a library, and the loader pastes lib into the name of its file-name
 * constant. Sources that include this header without defining LUMO_DBUS_LIBRARY_DEFINITION get
 * object-like macros that replace each function name with the matching table field, so calls that
 * look ordinary read g_dbus_api at run time. To add a function, add it to the list and also add
 * its #define at the end: the list alone resolves the pointer, but callers would still name the
 * library's own symbol and need it at link time.
 */
#pragma once
// libdbus-1, opened by the first screen-cast portal request (platform/linux/screencast_portal.h);
// why at run time: platform/shared_library.h.
//
// Include this instead of the library's headers, in the backend's sources only: after it, a
// call such as dbus_message_unref(...) goes through the table, which load_dbus() must have
// filled first. Other programs of the project (tests, benchmarks) call the library directly.

#include <dbus/dbus.h>

#include "core/error.h"

// Every function called, with the library that exports it.
#define LUMO_DBUS_FUNCTIONS(X)                     \
  X(dbus, dbus_bus_add_match)                      \
  X(dbus, dbus_bus_get_private)                    \
  X(dbus, dbus_bus_get_unique_name)                \
  X(dbus, dbus_connection_close)                   \
  X(dbus, dbus_connection_flush)                   \
  X(dbus, dbus_connection_get_is_connected)        \
  X(dbus, dbus_connection_pop_message)             \
  X(dbus, dbus_connection_read_write)              \
  X(dbus, dbus_connection_send)                    \
  X(dbus, dbus_connection_set_exit_on_disconnect)  \
  X(dbus, dbus_connection_unref)                   \
  X(dbus, dbus_error_free)                         \
  X(dbus, dbus_error_init)                         \
  X(dbus, dbus_error_is_set)                       \
  X(dbus, dbus_message_get_error_name)             \
  X(dbus, dbus_message_get_path)                   \
  X(dbus, dbus_message_get_reply_serial)           \
  X(dbus, dbus_message_get_type)                   \
  X(dbus, dbus_message_is_signal)                  \
  X(dbus, dbus_message_iter_append_basic)          \
  X(dbus, dbus_message_iter_close_container)       \
  X(dbus, dbus_message_iter_get_arg_type)          \
  X(dbus, dbus_message_iter_get_basic)             \
  X(dbus, dbus_message_iter_init)                  \
  X(dbus, dbus_message_iter_init_append)           \
  X(dbus, dbus_message_iter_next)                  \
  X(dbus, dbus_message_iter_open_container)        \
  X(dbus, dbus_message_iter_recurse)               \
  X(dbus, dbus_message_new_method_call)            \
  X(dbus, dbus_message_set_no_reply)               \
  X(dbus, dbus_message_unref)

namespace lumo::platform::native_linux {

// One pointer per listed function, each typed from the library's own declaration, so a call
// through the table type-checks exactly as a direct call would. Every field stays null until
// load_dbus() resolves it.
struct DbusApi {
// The leading :: selects the global library function and not the field being declared, which has
// the same name.
#define LUMO_DECLARE(lib, name) decltype(&::name) name = nullptr;
  LUMO_DBUS_FUNCTIONS(LUMO_DECLARE)
#undef LUMO_DECLARE
};

// Filled by load_dbus(); read-only afterwards.
extern DbusApi g_dbus_api;

// Opens the library and resolves every function on the first call (any thread); later
// calls return the first outcome, so every caller gets the same reason for a failure.
Status load_dbus();

}  // namespace lumo::platform::native_linux

#ifndef LUMO_DBUS_LIBRARY_DEFINITION
// Each redirect is fully qualified, so it works from any namespace. It must come after the struct
// and the include of dbus.h, because earlier it would also rewrite their declarations.
#define dbus_bus_add_match (::lumo::platform::native_linux::g_dbus_api.dbus_bus_add_match)
#define dbus_bus_get_private (::lumo::platform::native_linux::g_dbus_api.dbus_bus_get_private)
#define dbus_bus_get_unique_name (::lumo::platform::native_linux::g_dbus_api.dbus_bus_get_unique_name)
#define dbus_connection_close (::lumo::platform::native_linux::g_dbus_api.dbus_connection_close)
#define dbus_connection_flush (::lumo::platform::native_linux::g_dbus_api.dbus_connection_flush)
#define dbus_connection_get_is_connected (::lumo::platform::native_linux::g_dbus_api.dbus_connection_get_is_connected)
#define dbus_connection_pop_message (::lumo::platform::native_linux::g_dbus_api.dbus_connection_pop_message)
#define dbus_connection_read_write (::lumo::platform::native_linux::g_dbus_api.dbus_connection_read_write)
#define dbus_connection_send (::lumo::platform::native_linux::g_dbus_api.dbus_connection_send)
#define dbus_connection_set_exit_on_disconnect (::lumo::platform::native_linux::g_dbus_api.dbus_connection_set_exit_on_disconnect)
#define dbus_connection_unref (::lumo::platform::native_linux::g_dbus_api.dbus_connection_unref)
#define dbus_error_free (::lumo::platform::native_linux::g_dbus_api.dbus_error_free)
#define dbus_error_init (::lumo::platform::native_linux::g_dbus_api.dbus_error_init)
#define dbus_error_is_set (::lumo::platform::native_linux::g_dbus_api.dbus_error_is_set)
#define dbus_message_get_error_name (::lumo::platform::native_linux::g_dbus_api.dbus_message_get_error_name)
#define dbus_message_get_reply_serial (::lumo::platform::native_linux::g_dbus_api.dbus_message_get_reply_serial)
#define dbus_message_get_path (::lumo::platform::native_linux::g_dbus_api.dbus_message_get_path)
#define dbus_message_get_type (::lumo::platform::native_linux::g_dbus_api.dbus_message_get_type)
#define dbus_message_is_signal (::lumo::platform::native_linux::g_dbus_api.dbus_message_is_signal)
#define dbus_message_iter_append_basic (::lumo::platform::native_linux::g_dbus_api.dbus_message_iter_append_basic)
#define dbus_message_iter_close_container (::lumo::platform::native_linux::g_dbus_api.dbus_message_iter_close_container)
#define dbus_message_iter_get_arg_type (::lumo::platform::native_linux::g_dbus_api.dbus_message_iter_get_arg_type)
#define dbus_message_iter_get_basic (::lumo::platform::native_linux::g_dbus_api.dbus_message_iter_get_basic)
#define dbus_message_iter_init (::lumo::platform::native_linux::g_dbus_api.dbus_message_iter_init)
#define dbus_message_iter_init_append (::lumo::platform::native_linux::g_dbus_api.dbus_message_iter_init_append)
#define dbus_message_iter_next (::lumo::platform::native_linux::g_dbus_api.dbus_message_iter_next)
#define dbus_message_iter_open_container (::lumo::platform::native_linux::g_dbus_api.dbus_message_iter_open_container)
#define dbus_message_iter_recurse (::lumo::platform::native_linux::g_dbus_api.dbus_message_iter_recurse)
#define dbus_message_new_method_call (::lumo::platform::native_linux::g_dbus_api.dbus_message_new_method_call)
#define dbus_message_set_no_reply (::lumo::platform::native_linux::g_dbus_api.dbus_message_set_no_reply)
// These defines need not follow the order of the list, but the set of names must match it one for
// one.
#define dbus_message_unref (::lumo::platform::native_linux::g_dbus_api.dbus_message_unref)
#endif
