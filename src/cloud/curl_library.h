#pragma once
// libcurl as the service client calls it: through a table of its functions. On Linux the
// table is filled by opening libcurl (and the TLS, HTTP/2, IDN… libraries it pulls in) when
// the first request is made, so a command that never talks to the service (status and flush
// while signed out or with nothing to send, list, detect) starts without mapping them. The
// Windows build links libcurl statically and fills the table from its own copy.
//
// Include this instead of <curl/curl.h>: after it, a call such as curl_easy_init() goes
// through the table, which load_curl() must have filled first.

#include <curl/curl.h>

#include "core/error.h"

// Every function the client calls.
#define LUMO_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)         \
  X(curl_easy_getinfo)         \
  X(curl_easy_init)            \
  X(curl_easy_perform)         \
  X(curl_easy_setopt)          \
  X(curl_easy_strerror)        \
  X(curl_free)                 \
  X(curl_global_init)          \
  X(curl_share_cleanup)        \
  X(curl_share_init)           \
  X(curl_share_setopt)         \
  X(curl_slist_append)         \
  X(curl_slist_free_all)       \
  X(curl_url)                  \
  X(curl_url_cleanup)          \
  X(curl_url_get)              \
  X(curl_url_set)

namespace lumo {

struct CurlApi {
#define LUMO_DECLARE(name) decltype(&::name) name = nullptr;
  LUMO_CURL_FUNCTIONS(LUMO_DECLARE)
#undef LUMO_DECLARE
};

// Filled by load_curl(); read-only afterwards.
extern CurlApi g_curl_api;

// Fills the table on the first call (any thread); later calls return the first outcome, so
// every request gets the same reason for a failure ("libcurl indisponível: <loader's text>").
Status load_curl();

}  // namespace lumo

#ifndef LUMO_CURL_LIBRARY_DEFINITION
// curl.h defines these three as macros of themselves, for its C type checks.
#undef curl_easy_setopt
#undef curl_easy_getinfo
#undef curl_share_setopt
#define curl_easy_cleanup (::lumo::g_curl_api.curl_easy_cleanup)
#define curl_easy_getinfo (::lumo::g_curl_api.curl_easy_getinfo)
#define curl_easy_init (::lumo::g_curl_api.curl_easy_init)
#define curl_easy_perform (::lumo::g_curl_api.curl_easy_perform)
#define curl_easy_setopt (::lumo::g_curl_api.curl_easy_setopt)
#define curl_easy_strerror (::lumo::g_curl_api.curl_easy_strerror)
#define curl_free (::lumo::g_curl_api.curl_free)
#define curl_global_init (::lumo::g_curl_api.curl_global_init)
#define curl_share_cleanup (::lumo::g_curl_api.curl_share_cleanup)
#define curl_share_init (::lumo::g_curl_api.curl_share_init)
#define curl_share_setopt (::lumo::g_curl_api.curl_share_setopt)
#define curl_slist_append (::lumo::g_curl_api.curl_slist_append)
#define curl_slist_free_all (::lumo::g_curl_api.curl_slist_free_all)
#define curl_url (::lumo::g_curl_api.curl_url)
#define curl_url_cleanup (::lumo::g_curl_api.curl_url_cleanup)
#define curl_url_get (::lumo::g_curl_api.curl_url_get)
#define curl_url_set (::lumo::g_curl_api.curl_url_set)
#endif
