#pragma once
// libpipewire-0.3, opened by the first screen-cast stream (platform/linux/screencast_stream.h);
// why at run time: platform/shared_library.h. The SPA helpers it uses are inline in its headers.
//
// Include this instead of the library's headers, in the backend's sources only: after it, a
// call such as pw_stream_connect(...) goes through the table, which load_pipewire() must have
// filled first. Other programs of the project (tests, benchmarks) call the library directly.

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include "core/error.h"

// Every function called, with the library that exports it.
#define LUMO_PIPEWIRE_FUNCTIONS(X)        \
  X(pipewire, pw_context_connect_fd)      \
  X(pipewire, pw_context_destroy)         \
  X(pipewire, pw_context_new)             \
  X(pipewire, pw_core_disconnect)         \
  X(pipewire, pw_init)                    \
  X(pipewire, pw_loop_destroy)            \
  X(pipewire, pw_loop_new)                \
  X(pipewire, pw_properties_new)          \
  X(pipewire, pw_stream_add_listener)     \
  X(pipewire, pw_stream_connect)          \
  X(pipewire, pw_stream_dequeue_buffer)   \
  X(pipewire, pw_stream_new)             \
  X(pipewire, pw_stream_destroy)          \
  X(pipewire, pw_stream_queue_buffer)     \
  X(pipewire, pw_stream_update_params)

namespace lumo::platform::native_linux {

struct PipeWireApi {
#define LUMO_DECLARE(lib, name) decltype(&::name) name = nullptr;
  LUMO_PIPEWIRE_FUNCTIONS(LUMO_DECLARE)
#undef LUMO_DECLARE
};

// Filled by load_pipewire(); read-only afterwards.
extern PipeWireApi g_pipewire_api;

// Opens the library and resolves every function on the first call (any thread); later
// calls return the first outcome, so every caller gets the same reason for a failure.
Status load_pipewire();

}  // namespace lumo::platform::native_linux

#ifndef LUMO_PIPEWIRE_LIBRARY_DEFINITION
#define pw_context_connect_fd (::lumo::platform::native_linux::g_pipewire_api.pw_context_connect_fd)
#define pw_context_destroy (::lumo::platform::native_linux::g_pipewire_api.pw_context_destroy)
#define pw_context_new (::lumo::platform::native_linux::g_pipewire_api.pw_context_new)
#define pw_core_disconnect (::lumo::platform::native_linux::g_pipewire_api.pw_core_disconnect)
#define pw_init (::lumo::platform::native_linux::g_pipewire_api.pw_init)
#define pw_loop_destroy (::lumo::platform::native_linux::g_pipewire_api.pw_loop_destroy)
#define pw_loop_new (::lumo::platform::native_linux::g_pipewire_api.pw_loop_new)
#define pw_properties_new (::lumo::platform::native_linux::g_pipewire_api.pw_properties_new)
#define pw_stream_add_listener (::lumo::platform::native_linux::g_pipewire_api.pw_stream_add_listener)
#define pw_stream_connect (::lumo::platform::native_linux::g_pipewire_api.pw_stream_connect)
#define pw_stream_dequeue_buffer (::lumo::platform::native_linux::g_pipewire_api.pw_stream_dequeue_buffer)
#define pw_stream_new (::lumo::platform::native_linux::g_pipewire_api.pw_stream_new)
#define pw_stream_destroy (::lumo::platform::native_linux::g_pipewire_api.pw_stream_destroy)
#define pw_stream_queue_buffer (::lumo::platform::native_linux::g_pipewire_api.pw_stream_queue_buffer)
#define pw_stream_update_params (::lumo::platform::native_linux::g_pipewire_api.pw_stream_update_params)
#endif
