#pragma once
// libsecret and the GLib, GObject and GIO functions the keyring seal calls (found through
// libsecret, which depends on them), opened when the keyring is first asked for; why at run
// time: platform/shared_library.h.
//
// Include this instead of the libraries' headers, in the backend's sources only: after it, a
// call such as g_free(...) goes through the table, which load_secret() must have filled
// first. Other programs of the project (tests, benchmarks) call the libraries directly.

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "core/error.h"

// Every function called, with the library that exports it.
#define LUMO_SECRET_FUNCTIONS(X)                  \
  X(secret, secret_collection_for_alias_sync)     \
  X(secret, secret_collection_get_locked)         \
  X(secret, secret_item_delete_sync)              \
  X(secret, secret_item_get_attributes)           \
  X(secret, secret_service_get_type)              \
  X(secret, secret_service_lookup_sync)           \
  X(secret, secret_service_open_sync)             \
  X(secret, secret_service_search_sync)           \
  X(secret, secret_service_store_sync)            \
  X(secret, secret_value_get)                     \
  X(secret, secret_value_new)                     \
  X(secret, secret_value_unref)                   \
  X(secret, g_bus_get_sync)                       \
  X(secret, g_cancellable_cancel)                 \
  X(secret, g_cancellable_is_cancelled)           \
  X(secret, g_cancellable_new)                    \
  X(secret, g_dbus_connection_set_exit_on_close)  \
  X(secret, g_error_free)                         \
  X(secret, g_free)                               \
  X(secret, g_hash_table_insert)                  \
  X(secret, g_hash_table_lookup)                  \
  X(secret, g_hash_table_new_full)                \
  X(secret, g_hash_table_unref)                   \
  X(secret, g_list_free_full)                     \
  X(secret, g_main_context_iteration)             \
  X(secret, g_main_context_new)                   \
  X(secret, g_main_context_pop_thread_default)    \
  X(secret, g_main_context_push_thread_default)   \
  X(secret, g_main_context_unref)                 \
  X(secret, g_object_unref)                       \
  X(secret, g_str_equal)                          \
  X(secret, g_str_hash)                           \
  X(secret, g_strdup)                             \
  X(secret, g_utf8_validate)

namespace lumo::platform::native_linux {

struct SecretApi {
#define LUMO_DECLARE(lib, name) decltype(&::name) name = nullptr;
  LUMO_SECRET_FUNCTIONS(LUMO_DECLARE)
#undef LUMO_DECLARE
};

// Filled by load_secret(); read-only afterwards.
extern SecretApi g_secret_api;

// Opens the libraries and resolves every function on the first call (any thread); later
// calls return the first outcome, so every caller gets the same reason for a failure.
Status load_secret();

}  // namespace lumo::platform::native_linux

#ifndef LUMO_SECRET_LIBRARY_DEFINITION
#define secret_collection_for_alias_sync (::lumo::platform::native_linux::g_secret_api.secret_collection_for_alias_sync)
#define secret_collection_get_locked (::lumo::platform::native_linux::g_secret_api.secret_collection_get_locked)
#define secret_item_delete_sync (::lumo::platform::native_linux::g_secret_api.secret_item_delete_sync)
#define secret_item_get_attributes (::lumo::platform::native_linux::g_secret_api.secret_item_get_attributes)
#define secret_service_get_type (::lumo::platform::native_linux::g_secret_api.secret_service_get_type)
#define secret_service_lookup_sync (::lumo::platform::native_linux::g_secret_api.secret_service_lookup_sync)
#define secret_service_open_sync (::lumo::platform::native_linux::g_secret_api.secret_service_open_sync)
#define secret_service_search_sync (::lumo::platform::native_linux::g_secret_api.secret_service_search_sync)
#define secret_service_store_sync (::lumo::platform::native_linux::g_secret_api.secret_service_store_sync)
#define secret_value_get (::lumo::platform::native_linux::g_secret_api.secret_value_get)
#define secret_value_new (::lumo::platform::native_linux::g_secret_api.secret_value_new)
#define secret_value_unref (::lumo::platform::native_linux::g_secret_api.secret_value_unref)
#define g_bus_get_sync (::lumo::platform::native_linux::g_secret_api.g_bus_get_sync)
#define g_cancellable_cancel (::lumo::platform::native_linux::g_secret_api.g_cancellable_cancel)
#define g_cancellable_is_cancelled (::lumo::platform::native_linux::g_secret_api.g_cancellable_is_cancelled)
#define g_cancellable_new (::lumo::platform::native_linux::g_secret_api.g_cancellable_new)
#define g_dbus_connection_set_exit_on_close (::lumo::platform::native_linux::g_secret_api.g_dbus_connection_set_exit_on_close)
#define g_error_free (::lumo::platform::native_linux::g_secret_api.g_error_free)
#define g_free (::lumo::platform::native_linux::g_secret_api.g_free)
#define g_hash_table_insert (::lumo::platform::native_linux::g_secret_api.g_hash_table_insert)
#define g_hash_table_lookup (::lumo::platform::native_linux::g_secret_api.g_hash_table_lookup)
#define g_hash_table_new_full (::lumo::platform::native_linux::g_secret_api.g_hash_table_new_full)
#define g_hash_table_unref (::lumo::platform::native_linux::g_secret_api.g_hash_table_unref)
#define g_list_free_full (::lumo::platform::native_linux::g_secret_api.g_list_free_full)
#define g_main_context_iteration (::lumo::platform::native_linux::g_secret_api.g_main_context_iteration)
#define g_main_context_new (::lumo::platform::native_linux::g_secret_api.g_main_context_new)
#define g_main_context_pop_thread_default (::lumo::platform::native_linux::g_secret_api.g_main_context_pop_thread_default)
#define g_main_context_push_thread_default (::lumo::platform::native_linux::g_secret_api.g_main_context_push_thread_default)
#define g_main_context_unref (::lumo::platform::native_linux::g_secret_api.g_main_context_unref)
#define g_object_unref (::lumo::platform::native_linux::g_secret_api.g_object_unref)
// GLib makes direct calls of g_str_equal a strcmp; here it is only handed over as a pointer.
#undef g_str_equal
#define g_str_equal (::lumo::platform::native_linux::g_secret_api.g_str_equal)
#define g_str_hash (::lumo::platform::native_linux::g_secret_api.g_str_hash)
#define g_strdup (::lumo::platform::native_linux::g_secret_api.g_strdup)
#define g_utf8_validate (::lumo::platform::native_linux::g_secret_api.g_utf8_validate)
#endif
