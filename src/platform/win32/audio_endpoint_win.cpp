#include <windows.h>
// windows.h first: the COM and Core Audio headers need its types.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <objidl.h>
#include <propidl.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/audio_endpoint.h"
#include "platform/win32/com_apartment.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {

namespace {

// audioclientactivationparams.h (Windows SDK 10.0.20348), which MinGW-w64 does not ship.
enum AudioClientActivationType : int32_t {
  kActivationTypeDefault = 0,
  kActivationTypeProcessLoopback = 1,
};
enum ProcessLoopbackMode : int32_t {
  kIncludeTargetProcessTree = 0,
  kExcludeTargetProcessTree = 1,
};
struct AudioClientProcessLoopbackParams {
  DWORD target_process_id;
  ProcessLoopbackMode process_loopback_mode;
};
struct AudioClientActivationParams {
  AudioClientActivationType activation_type;
  AudioClientProcessLoopbackParams process_loopback_params;
};
static_assert(sizeof(AudioClientActivationParams) == 12);
constexpr wchar_t kProcessLoopbackDevice[] = L"VAD\\Process_Loopback";

constexpr REFERENCE_TIME kBufferDuration = 2'000'000;  // 200 ms
constexpr DWORD kActivationTimeoutMs = 10'000;
// Process loopback arrived with Windows 10 2004 (build 19041). Some builds of that line are
// said to lack parts of it, so the build only decides whether it is worth trying: a probe
// activation decides whether it is used.
constexpr DWORD kProcessLoopbackBuild = 19041;

DWORD windows_build() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (ntdll == nullptr) return 0;
  // GetVersionEx lies to programs without a compatibility manifest; ntdll does not.
  auto fn = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")));
  if (fn == nullptr) return 0;
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (fn(&info) != 0) return 0;
  return info.dwMajorVersion > 10 || (info.dwMajorVersion == 10 && info.dwBuildNumber >= kProcessLoopbackBuild)
             ? info.dwBuildNumber
             : 0;
}

// Completion handler of the asynchronous activation. It owns its event, so a completion that
// arrives after the caller stopped waiting signals a live handle instead of a closed (or
// reused) one. Agile: the system calls it on one of its own threads.
class ActivationHandler final : public IActivateAudioInterfaceCompletionHandler, public IAgileObject {
 public:
  static Result<ActivationHandler*> create() {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) return win32::last_error("CreateEventW");
    return new ActivationHandler(event);
  }

  HANDLE event() const { return event_.get(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IActivateAudioInterfaceCompletionHandler)) {
      *out = static_cast<IActivateAudioInterfaceCompletionHandler*>(this);
    } else if (iid == __uuidof(IAgileObject)) {
      *out = static_cast<IAgileObject*>(this);
    } else {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE ActivateCompleted(IActivateAudioInterfaceAsyncOperation*) override {
    SetEvent(event_.get());
    return S_OK;
  }

 private:
  explicit ActivationHandler(HANDLE event) : event_(event) {}
  ~ActivationHandler() = default;

  std::atomic<ULONG> refs_{1};
  win32::UniqueHandle event_;
};

class WasapiStream final : public PacketCaptureStream {
 public:
  WasapiStream(win32::ComPtr<IAudioClient> client, win32::ComPtr<IAudioCaptureClient> capture, win32::UniqueHandle event,
               uint32_t buffer_frames)
      : client_(std::move(client)), capture_(std::move(capture)), event_(std::move(event)), buffer_frames_(buffer_frames) {}

  ~WasapiStream() override { stop(); }

  uint32_t buffer_frames() const override { return buffer_frames_; }

  void wait_for_data() override {
    if (event_.valid())
      WaitForSingleObject(event_.get(), 50);
    else
      Sleep(10);
  }

  Result<uint32_t> next_packet_frames() override {
    UINT32 frames = 0;
    const HRESULT hr = capture_->GetNextPacketSize(&frames);
    if (FAILED(hr)) return win32::hresult_error("IAudioCaptureClient::GetNextPacketSize", hr);
    return frames;
  }

  Result<AudioPacket> read_packet() override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 qpc = 0;
    const HRESULT hr = capture_->GetBuffer(&data, &frames, &flags, nullptr, &qpc);
    if (FAILED(hr)) return win32::hresult_error("IAudioCaptureClient::GetBuffer", hr);
    // AUDCLNT_S_BUFFER_EMPTY is a success with no frames; the caller releases 0 frames.
    AudioPacket packet;
    packet.data = data;
    packet.frames = hr == AUDCLNT_S_BUFFER_EMPTY ? 0 : frames;
    packet.silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
    // GetBuffer already gives the counter position in 100 ns units.
    packet.qpc_100ns = qpc;
    return packet;
  }

  Status release_packet(uint32_t frames) override {
    const HRESULT hr = capture_->ReleaseBuffer(frames);
    if (FAILED(hr)) return win32::hresult_error("IAudioCaptureClient::ReleaseBuffer", hr);
    return ok_status();
  }

  void stop() override {
    if (stopped_ || !client_) return;
    stopped_ = true;
    client_->Stop();
  }

 private:
  win32::ComPtr<IAudioClient> client_;
  win32::ComPtr<IAudioCaptureClient> capture_;
  win32::UniqueHandle event_;  // only for event-driven streams
  uint32_t buffer_frames_ = 0;
  bool stopped_ = false;
};

Result<win32::ComPtr<IMMDevice>> default_endpoint(EDataFlow flow, ERole role) {
  win32::ComPtr<IMMDeviceEnumerator> enumerator;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                enumerator.put_void());
  if (FAILED(hr)) return win32::hresult_error("CoCreateInstance(MMDeviceEnumerator)", hr);
  win32::ComPtr<IMMDevice> device;
  hr = enumerator->GetDefaultAudioEndpoint(flow, role, device.put());
  if (FAILED(hr)) return win32::hresult_error("IMMDeviceEnumerator::GetDefaultAudioEndpoint", hr);
  return device;
}

Result<win32::ComPtr<IAudioClient>> activate_client(IMMDevice* device) {
  win32::ComPtr<IAudioClient> client;
  const HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.put_void());
  if (FAILED(hr)) return win32::hresult_error("IMMDevice::Activate(IAudioClient)", hr);
  return client;
}

Result<win32::ComPtr<IAudioClient>> activate_process_loopback(uint32_t pid) {
  AudioClientActivationParams params{};
  params.activation_type = kActivationTypeProcessLoopback;
  params.process_loopback_params.target_process_id = pid;
  params.process_loopback_params.process_loopback_mode = kIncludeTargetProcessTree;
  PROPVARIANT prop{};
  prop.vt = VT_BLOB;
  prop.blob.cbSize = sizeof(params);
  prop.blob.pBlobData = reinterpret_cast<BYTE*>(&params);

  LUMO_TRY(ActivationHandler * raw, ActivationHandler::create());
  win32::ComPtr<IActivateAudioInterfaceCompletionHandler> handler;
  *handler.put() = raw;
  win32::ComPtr<IActivateAudioInterfaceAsyncOperation> operation;
  HRESULT hr = ActivateAudioInterfaceAsync(kProcessLoopbackDevice, __uuidof(IAudioClient), &prop, handler.get(),
                                           operation.put());
  if (FAILED(hr)) return win32::hresult_error("ActivateAudioInterfaceAsync", hr);
  const DWORD waited = WaitForSingleObject(raw->event(), kActivationTimeoutMs);
  if (waited == WAIT_TIMEOUT) return Error(std::string(kProcessLoopbackTimeoutText));
  if (waited != WAIT_OBJECT_0) return win32::last_error("WaitForSingleObject");
  HRESULT result = S_OK;
  win32::ComPtr<IUnknown> unknown;
  hr = operation->GetActivateResult(&result, unknown.put());
  if (FAILED(hr)) return win32::hresult_error("IActivateAudioInterfaceAsyncOperation::GetActivateResult", hr);
  if (FAILED(result)) return win32::hresult_error("ActivateAudioInterfaceAsync(VAD\\Process_Loopback)", result);
  if (!unknown) return Error(std::string(kActivationWithoutInterfaceText));
  win32::ComPtr<IAudioClient> client;
  hr = unknown->QueryInterface(__uuidof(IAudioClient), client.put_void());
  if (FAILED(hr)) return win32::hresult_error("QueryInterface(IAudioClient)", hr);
  return client;
}

// 16-bit PCM, the format every capture asks for (the system converts to it).
WAVEFORMATEX pcm16_format(uint32_t rate_hz, uint16_t channels) {
  WAVEFORMATEX wave{};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = channels;
  wave.nSamplesPerSec = rate_hz;
  wave.wBitsPerSample = 16;
  wave.nBlockAlign = static_cast<WORD>(channels * 2);
  wave.nAvgBytesPerSec = rate_hz * wave.nBlockAlign;
  wave.cbSize = 0;
  return wave;
}

// Whether this system really activates and starts a process-loopback client: one is activated
// for this process's own tree and initialised as the capture would be, on a thread of its own
// so the caller's COM apartment does not matter.
bool process_loopback_works() {
  bool works = false;
  std::thread probe([&works] {
    auto apartment = win32::ComApartment::join();
    if (!apartment.ok()) return;
    auto client = activate_process_loopback(GetCurrentProcessId());
    if (!client.ok()) return;
    const WAVEFORMATEX wave = pcm16_format(48000, 2);
    const DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY |
                        AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_LOOPBACK;
    works = SUCCEEDED((*client)->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, &wave, nullptr));
  });
  probe.join();
  return works;
}

// The audio thread's membership is the apartment's.
class ApartmentThread final : public AudioThread {
 public:
  explicit ApartmentThread(win32::ComApartment apartment) : apartment_(std::move(apartment)) {}

 private:
  win32::ComApartment apartment_;
};

class WasapiEndpoints final : public AudioEndpoints {
 public:
  // Asked once, on first use: the probe activation costs a few milliseconds and an engine
  // that records no app sound never pays it.
  bool supports_process_loopback() const override {
    std::call_once(probed_, [this] { process_loopback_ = windows_build() != 0 && process_loopback_works(); });
    return process_loopback_;
  }

  Result<std::unique_ptr<AudioThread>> enter_thread() override {
    LUMO_TRY(auto apartment, win32::ComApartment::join());
    return std::unique_ptr<AudioThread>(std::make_unique<ApartmentThread>(std::move(apartment)));
  }

  Result<std::unique_ptr<AudioCaptureStream>> open(AudioSourceKind kind, uint32_t pid,
                                                    AudioStreamFormat format) override {
    if (format.rate_hz == 0 || format.channels == 0 || format.channels > 8)
      return make_error("formato de áudio inválido: {} Hz, {} canais", format.rate_hz, format.channels);
    const WAVEFORMATEX wave = pcm16_format(format.rate_hz, format.channels);

    DWORD flags = AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY;
    win32::ComPtr<IAudioClient> client;
    switch (kind) {
      case AudioSourceKind::kMicrophone: {
        auto device = default_endpoint(eCapture, eCommunications);
        if (!device.ok()) device = default_endpoint(eCapture, eConsole);
        if (!device.ok()) return std::move(device).error();
        LUMO_TRY(client, activate_client(device->get()));
        // Capture endpoints signal every shared-mode period, so the thread sleeps until sound is
        // there. Render loopback stays polled: older builds refuse the event with loopback.
        flags |= AUDCLNT_STREAMFLAGS_EVENTCALLBACK;
        break;
      }
      case AudioSourceKind::kSystemLoopback: {
        LUMO_TRY(auto device, default_endpoint(eRender, eConsole));
        LUMO_TRY(client, activate_client(device.get()));
        flags |= AUDCLNT_STREAMFLAGS_LOOPBACK;
        break;
      }
      case AudioSourceKind::kProcessTree: {
        LUMO_TRY(client, activate_process_loopback(pid));
        flags |= AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_LOOPBACK;
        break;
      }
      default:
        return make_error("fonte de áudio desconhecida ({})", static_cast<int>(kind));
    }

    HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0, &wave, nullptr);
    if (FAILED(hr)) return win32::hresult_error("IAudioClient::Initialize", hr);
    win32::UniqueHandle event;
    if (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) {
      event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
      if (!event.valid()) return win32::last_error("CreateEventW");
      hr = client->SetEventHandle(event.get());
      if (FAILED(hr)) return win32::hresult_error("IAudioClient::SetEventHandle", hr);
    }
    // The process-loopback client of some builds reports 0 here or fails the call while it
    // delivers sound normally; the size is then unknown (0), never a reason to give up.
    UINT32 buffer_frames = 0;
    hr = client->GetBufferSize(&buffer_frames);
    if (FAILED(hr)) buffer_frames = 0;
    win32::ComPtr<IAudioCaptureClient> capture;
    hr = client->GetService(__uuidof(IAudioCaptureClient), capture.put_void());
    if (FAILED(hr)) return win32::hresult_error("IAudioClient::GetService(IAudioCaptureClient)", hr);
    hr = client->Start();
    if (FAILED(hr)) return win32::hresult_error("IAudioClient::Start", hr);
    return std::unique_ptr<AudioCaptureStream>(
        std::make_unique<WasapiStream>(std::move(client), std::move(capture), std::move(event), buffer_frames));
  }

 private:
  mutable std::once_flag probed_;
  mutable bool process_loopback_ = false;
};

}  // namespace

namespace win32 {
std::unique_ptr<AudioEndpoints> make_audio_endpoints() { return std::make_unique<WasapiEndpoints>(); }
}  // namespace win32

}  // namespace lumo::platform
