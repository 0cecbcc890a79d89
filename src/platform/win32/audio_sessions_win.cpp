/*
 * Lists the per-process audio sessions on every active render or capture endpoint through Core
 * Audio, as pairs of process id and session state. list_sessions joins the COM apartment and
 * enumerates the active endpoints for the requested flow. It hands each device to list_device,
 * which appends to one shared vector. state_of maps the Core Audio state into the platform enum,
 * and make_audio_sessions is the factory the Win32 backend uses.
 */
#include <windows.h>
// windows.h first: the Core Audio headers need its types.
#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include "platform/audio_sessions.h"
#include "platform/win32/com_apartment.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {

namespace {

// Inactive and Active map directly; any other value, AudioSessionStateExpired included, becomes
// kExpired.
AudioSessionState state_of(::AudioSessionState state) {
  switch (state) {
    case AudioSessionStateInactive: return AudioSessionState::kInactive;
    case AudioSessionStateActive: return AudioSessionState::kActive;
    default: return AudioSessionState::kExpired;
  }
}

// Sessions of one device; a device without a session manager gives none.
Status list_device(IMMDevice* device, std::vector<AudioSessionEntry>& out) {
  win32::ComPtr<IAudioSessionManager2> manager;
  // A failed Activate is not an error: this device contributes no entries and the listing goes on
  // with the next device.
  if (FAILED(device->Activate(__uuidof(IAudioSessionManager2), CLSCTX_ALL, nullptr, manager.put_void())))
    return ok_status();
  win32::ComPtr<IAudioSessionEnumerator> sessions;
  HRESULT hr = manager->GetSessionEnumerator(sessions.put());
  // From here on a failure aborts the whole listing, not just this device, because list_sessions
  // passes the status straight up.
  if (FAILED(hr)) return win32::hresult_error("IAudioSessionManager2::GetSessionEnumerator", hr);
  int count = 0;
  hr = sessions->GetCount(&count);
  if (FAILED(hr)) return win32::hresult_error("IAudioSessionEnumerator::GetCount", hr);
  for (int i = 0; i < count; ++i) {
    win32::ComPtr<IAudioSessionControl> control;
    hr = sessions->GetSession(i, control.put());
    if (FAILED(hr)) return win32::hresult_error("IAudioSessionEnumerator::GetSession", hr);
    win32::ComPtr<IAudioSessionControl2> control2;
    // A session without IAudioSessionControl2 cannot be asked for its process id, so it is skipped
    // rather than failing the listing.
    if (FAILED(control->QueryInterface(__uuidof(IAudioSessionControl2), control2.put_void()))) continue;
    DWORD pid = 0;
    // A session shared by several processes answers with a success code and its first pid.
    if (FAILED(control2->GetProcessId(&pid)) || pid == 0) continue;
    ::AudioSessionState state{};
    hr = control2->GetState(&state);
    if (FAILED(hr)) return win32::hresult_error("IAudioSessionControl::GetState", hr);
    out.push_back({pid, state_of(state)});
  }
  return ok_status();
}

class CoreAudioSessions final : public AudioSessionSource {
 public:
  Result<std::vector<AudioSessionEntry>> list_sessions(AudioFlow flow) override {
    // The apartment is declared before every COM pointer in this scope, so all of them are
    // released before it leaves the apartment.
    LUMO_TRY(auto apartment, win32::ComApartment::join());
    win32::ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  __uuidof(IMMDeviceEnumerator), enumerator.put_void());
    if (FAILED(hr)) return win32::hresult_error("CoCreateInstance(MMDeviceEnumerator)", hr);
    win32::ComPtr<IMMDeviceCollection> devices;
    // Only active endpoints are listed; kRender selects render devices and any other flow value
    // selects capture devices.
    hr = enumerator->EnumAudioEndpoints(flow == AudioFlow::kRender ? eRender : eCapture, DEVICE_STATE_ACTIVE,
                                        devices.put());
    if (FAILED(hr)) return win32::hresult_error("IMMDeviceEnumerator::EnumAudioEndpoints", hr);
    UINT count = 0;
    hr = devices->GetCount(&count);
    if (FAILED(hr)) return win32::hresult_error("IMMDeviceCollection::GetCount", hr);
    std::vector<AudioSessionEntry> out;
    for (UINT i = 0; i < count; ++i) {
      win32::ComPtr<IMMDevice> device;
      // A device unplugged between the count and here is simply not listed.
      if (FAILED(devices->Item(i, device.put()))) continue;
      // Entries from all devices accumulate in one vector in device order, so devices with two
      // sessions and one session give three entries; the first device that fails discards them all
      // and returns its error.
      LUMO_TRY_STATUS(list_device(device.get(), out));
    }
    return out;
  }
};

}  // namespace

namespace win32 {
std::unique_ptr<AudioSessionSource> make_audio_sessions() { return std::make_unique<CoreAudioSessions>(); }
}  // namespace win32

}  // namespace lumo::platform
