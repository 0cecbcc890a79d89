/*
 * Routes each libpulse call the Linux backend makes through a table of function pointers resolved
 * at run time. One X-macro list of function names drives both the table's member declarations and
 * their resolution in `load_pulse`. The `#define` block below then renames each function to its
 * table member, so backend sources keep calling libpulse by its usual names. Those calls are valid
 * only after `load_pulse` has succeeded.
 */
#pragma once
// libpulse, opened by the first connection to the sound server (PulseConnection::connect) or
// the first stream format check; why at run time: platform/shared_library.h.
//
// Include this instead of the library's headers, in the backend's sources only: after it, a
// call such as pa_context_connect(...) goes through the table, which load_pulse() must have
// filled first. Other programs of the project (tests, benchmarks) call the library directly.

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include "core/error.h"

// Every function called, with the library that exports it.
#define LUMO_PULSE_FUNCTIONS(X)                     \
  X(pulse, pa_channel_map_init_extend)              \
  X(pulse, pa_context_connect)                      \
  X(pulse, pa_context_disconnect)                   \
  X(pulse, pa_context_errno)                        \
  X(pulse, pa_context_get_server_info)              \
  X(pulse, pa_context_get_sink_info_by_index)       \
  X(pulse, pa_context_get_sink_info_by_name)        \
  X(pulse, pa_context_get_sink_info_list)           \
  X(pulse, pa_context_get_sink_input_info)          \
  X(pulse, pa_context_get_sink_input_info_list)     \
  X(pulse, pa_context_get_source_info_by_name)      \
  X(pulse, pa_context_get_source_info_list)         \
  X(pulse, pa_context_get_source_output_info_list)  \
  X(pulse, pa_context_get_state)                    \
  X(pulse, pa_context_new_with_proplist)            \
  X(pulse, pa_context_rttime_new)                   \
  X(pulse, pa_context_rttime_restart)               \
  X(pulse, pa_context_set_state_callback)           \
  X(pulse, pa_context_set_subscribe_callback)       \
  X(pulse, pa_context_subscribe)                    \
  X(pulse, pa_context_unref)                        \
  X(pulse, pa_operation_cancel)                     \
  X(pulse, pa_operation_get_state)                  \
  X(pulse, pa_operation_unref)                      \
  X(pulse, pa_proplist_free)                        \
  X(pulse, pa_proplist_gets)                        \
  X(pulse, pa_proplist_new)                         \
  X(pulse, pa_proplist_sets)                        \
  X(pulse, pa_rtclock_now)                          \
  X(pulse, pa_sample_spec_valid)                    \
  X(pulse, pa_strerror)                             \
  X(pulse, pa_stream_connect_record)                \
  X(pulse, pa_stream_disconnect)                    \
  X(pulse, pa_stream_drop)                          \
  X(pulse, pa_stream_get_state)                     \
  X(pulse, pa_stream_new)                           \
  X(pulse, pa_stream_peek)                          \
  X(pulse, pa_stream_set_monitor_stream)            \
  X(pulse, pa_stream_set_read_callback)             \
  X(pulse, pa_stream_set_state_callback)            \
  X(pulse, pa_stream_unref)                         \
  X(pulse, pa_threaded_mainloop_free)               \
  X(pulse, pa_threaded_mainloop_get_api)            \
  X(pulse, pa_threaded_mainloop_lock)               \
  X(pulse, pa_threaded_mainloop_new)                \
  X(pulse, pa_threaded_mainloop_signal)             \
  X(pulse, pa_threaded_mainloop_start)              \
  X(pulse, pa_threaded_mainloop_stop)               \
  X(pulse, pa_threaded_mainloop_unlock)             \
  X(pulse, pa_threaded_mainloop_wait)               \
  X(pulse, pa_usec_to_bytes)

namespace lumo::platform::native_linux {

// `decltype(&::name)` takes each member's type from the prototype in the included libpulse
// headers, so the table cannot disagree with the declared signatures. It sits above the renaming
// macros so that `::name` still means the library function here.
struct PulseApi {
// Members start null, and calling one before a successful `load_pulse` calls through a null
// pointer.
#define LUMO_DECLARE(lib, name) decltype(&::name) name = nullptr;
  // One member per list entry. The `lib` argument is unused here and matters only to
  // `LUMO_RESOLVE`, which pastes it into the library handle's name.
  LUMO_PULSE_FUNCTIONS(LUMO_DECLARE)
#undef LUMO_DECLARE
};

// Filled by load_pulse(); read-only afterwards.
extern PulseApi g_pulse_api;

// Opens the libraries and resolves every function on the first call (any thread); later
// calls return the first outcome, so every caller gets the same reason for a failure.
Status load_pulse();

}  // namespace lumo::platform::native_linux

#ifndef LUMO_PULSE_LIBRARY_DEFINITION
// These are object-like macros: a call expands to a call through the member's pointer, and the
// bare name used as a value yields the loaded pointer.
#define pa_channel_map_init_extend (::lumo::platform::native_linux::g_pulse_api.pa_channel_map_init_extend)
#define pa_context_connect (::lumo::platform::native_linux::g_pulse_api.pa_context_connect)
#define pa_context_disconnect (::lumo::platform::native_linux::g_pulse_api.pa_context_disconnect)
#define pa_context_errno (::lumo::platform::native_linux::g_pulse_api.pa_context_errno)
#define pa_context_get_server_info (::lumo::platform::native_linux::g_pulse_api.pa_context_get_server_info)
#define pa_context_get_sink_info_by_index (::lumo::platform::native_linux::g_pulse_api.pa_context_get_sink_info_by_index)
#define pa_context_get_sink_info_by_name (::lumo::platform::native_linux::g_pulse_api.pa_context_get_sink_info_by_name)
#define pa_context_get_sink_info_list (::lumo::platform::native_linux::g_pulse_api.pa_context_get_sink_info_list)
#define pa_context_get_sink_input_info (::lumo::platform::native_linux::g_pulse_api.pa_context_get_sink_input_info)
#define pa_context_get_sink_input_info_list (::lumo::platform::native_linux::g_pulse_api.pa_context_get_sink_input_info_list)
#define pa_context_get_source_info_by_name (::lumo::platform::native_linux::g_pulse_api.pa_context_get_source_info_by_name)
#define pa_context_get_source_info_list (::lumo::platform::native_linux::g_pulse_api.pa_context_get_source_info_list)
#define pa_context_get_source_output_info_list (::lumo::platform::native_linux::g_pulse_api.pa_context_get_source_output_info_list)
#define pa_context_get_state (::lumo::platform::native_linux::g_pulse_api.pa_context_get_state)
#define pa_context_new_with_proplist (::lumo::platform::native_linux::g_pulse_api.pa_context_new_with_proplist)
#define pa_context_rttime_new (::lumo::platform::native_linux::g_pulse_api.pa_context_rttime_new)
#define pa_context_rttime_restart (::lumo::platform::native_linux::g_pulse_api.pa_context_rttime_restart)
#define pa_context_set_state_callback (::lumo::platform::native_linux::g_pulse_api.pa_context_set_state_callback)
#define pa_context_set_subscribe_callback (::lumo::platform::native_linux::g_pulse_api.pa_context_set_subscribe_callback)
#define pa_context_subscribe (::lumo::platform::native_linux::g_pulse_api.pa_context_subscribe)
#define pa_context_unref (::lumo::platform::native_linux::g_pulse_api.pa_context_unref)
#define pa_operation_cancel (::lumo::platform::native_linux::g_pulse_api.pa_operation_cancel)
#define pa_operation_get_state (::lumo::platform::native_linux::g_pulse_api.pa_operation_get_state)
#define pa_operation_unref (::lumo::platform::native_linux::g_pulse_api.pa_operation_unref)
#define pa_proplist_free (::lumo::platform::native_linux::g_pulse_api.pa_proplist_free)
#define pa_proplist_gets (::lumo::platform::native_linux::g_pulse_api.pa_proplist_gets)
#define pa_proplist_new (::lumo::platform::native_linux::g_pulse_api.pa_proplist_new)
#define pa_proplist_sets (::lumo::platform::native_linux::g_pulse_api.pa_proplist_sets)
// Declared in pulse/rtclock.h, which is why that header is included alongside pulseaudio.h.
#define pa_rtclock_now (::lumo::platform::native_linux::g_pulse_api.pa_rtclock_now)
#define pa_sample_spec_valid (::lumo::platform::native_linux::g_pulse_api.pa_sample_spec_valid)
#define pa_strerror (::lumo::platform::native_linux::g_pulse_api.pa_strerror)
#define pa_stream_connect_record (::lumo::platform::native_linux::g_pulse_api.pa_stream_connect_record)
#define pa_stream_disconnect (::lumo::platform::native_linux::g_pulse_api.pa_stream_disconnect)
#define pa_stream_drop (::lumo::platform::native_linux::g_pulse_api.pa_stream_drop)
#define pa_stream_get_state (::lumo::platform::native_linux::g_pulse_api.pa_stream_get_state)
#define pa_stream_new (::lumo::platform::native_linux::g_pulse_api.pa_stream_new)
#define pa_stream_peek (::lumo::platform::native_linux::g_pulse_api.pa_stream_peek)
#define pa_stream_set_monitor_stream (::lumo::platform::native_linux::g_pulse_api.pa_stream_set_monitor_stream)
#define pa_stream_set_read_callback (::lumo::platform::native_linux::g_pulse_api.pa_stream_set_read_callback)
#define pa_stream_set_state_callback (::lumo::platform::native_linux::g_pulse_api.pa_stream_set_state_callback)
#define pa_stream_unref (::lumo::platform::native_linux::g_pulse_api.pa_stream_unref)
#define pa_threaded_mainloop_free (::lumo::platform::native_linux::g_pulse_api.pa_threaded_mainloop_free)
#define pa_threaded_mainloop_get_api (::lumo::platform::native_linux::g_pulse_api.pa_threaded_mainloop_get_api)
#define pa_threaded_mainloop_lock (::lumo::platform::native_linux::g_pulse_api.pa_threaded_mainloop_lock)
#define pa_threaded_mainloop_new (::lumo::platform::native_linux::g_pulse_api.pa_threaded_mainloop_new)
#define pa_threaded_mainloop_signal (::lumo::platform::native_linux::g_pulse_api.pa_threaded_mainloop_signal)
#define pa_threaded_mainloop_start (::lumo::platform::native_linux::g_pulse_api.pa_threaded_mainloop_start)
#define pa_threaded_mainloop_stop (::lumo::platform::native_linux::g_pulse_api.pa_threaded_mainloop_stop)
#define pa_threaded_mainloop_unlock (::lumo::platform::native_linux::g_pulse_api.pa_threaded_mainloop_unlock)
#define pa_threaded_mainloop_wait (::lumo::platform::native_linux::g_pulse_api.pa_threaded_mainloop_wait)
// This block and the X-macro list must hold the same names. A name only in the list is not
// redirected, so its calls bind to the library at link time. A name only here refers to a table
// member that does not exist, and the code does not compile.
#define pa_usec_to_bytes (::lumo::platform::native_linux::g_pulse_api.pa_usec_to_bytes)
#endif
