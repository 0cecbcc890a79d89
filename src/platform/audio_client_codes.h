#pragma once
// The audio client's error codes (audioclient.h's AUDCLNT_E_*), one table for every backend:
// the win32 backend names the HRESULTs the system has no text for, and the simulated endpoints
// fail with the codes a real endpoint gives in the same situation.

#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace lumo::platform {

struct AudioClientCode {
  uint32_t code;
  std::string_view name;
};

inline constexpr AudioClientCode kAudioClientCodes[] = {
    {0x88890001, "AUDCLNT_E_NOT_INITIALIZED"},          {0x88890002, "AUDCLNT_E_ALREADY_INITIALIZED"},
    {0x88890003, "AUDCLNT_E_WRONG_ENDPOINT_TYPE"},      {0x88890004, "AUDCLNT_E_DEVICE_INVALIDATED"},
    {0x88890005, "AUDCLNT_E_NOT_STOPPED"},              {0x88890006, "AUDCLNT_E_BUFFER_TOO_LARGE"},
    {0x88890007, "AUDCLNT_E_OUT_OF_ORDER"},             {0x88890008, "AUDCLNT_E_UNSUPPORTED_FORMAT"},
    {0x88890009, "AUDCLNT_E_INVALID_SIZE"},             {0x8889000A, "AUDCLNT_E_DEVICE_IN_USE"},
    {0x8889000B, "AUDCLNT_E_BUFFER_OPERATION_PENDING"}, {0x8889000C, "AUDCLNT_E_THREAD_NOT_REGISTERED"},
    {0x8889000E, "AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED"}, {0x8889000F, "AUDCLNT_E_ENDPOINT_CREATE_FAILED"},
    {0x88890010, "AUDCLNT_E_SERVICE_NOT_RUNNING"},      {0x88890011, "AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED"},
    {0x88890012, "AUDCLNT_E_EXCLUSIVE_MODE_ONLY"},      {0x88890013, "AUDCLNT_E_BUFDURATION_PERIOD_NOT_EQUAL"},
    {0x88890014, "AUDCLNT_E_EVENTHANDLE_NOT_SET"},      {0x88890017, "AUDCLNT_E_BUFFER_SIZE_ERROR"},
    {0x88890018, "AUDCLNT_E_CPUUSAGE_EXCEEDED"},        {0x88890019, "AUDCLNT_E_BUFFER_ERROR"},
    {0x8889001A, "AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED"},  {0x88890020, "AUDCLNT_E_INVALID_DEVICE_PERIOD"},
};

// The code's name, or empty when it is not an audio client code.
constexpr std::string_view audio_client_code_name(uint32_t code) {
  for (const auto& c : kAudioClientCodes) {
    if (c.code == code) return c.name;
  }
  return {};
}

// The code a name stands for; 0 when unknown. For the simulated endpoints.
constexpr uint32_t audio_client_code(std::string_view name) {
  for (const auto& c : kAudioClientCodes) {
    if (c.name == name) return c.code;
  }
  return 0;
}

static_assert(audio_client_code("AUDCLNT_E_INVALID_SIZE") == 0x88890009);

}  // namespace lumo::platform
