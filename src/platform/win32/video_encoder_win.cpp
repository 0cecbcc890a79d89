// H.264 in MP4 through a Media Foundation sink writer. The sink writer runs the encoder and
// the MP4 sink on Media Foundation's own work queue threads; Finalize waits for them.
// Systems without an H.264 encoder or MP4 sink (Windows N editions without the Media Feature
// Pack, Wine) fail at creation, and the frame loop goes on with frames only. Media Foundation
// is loaded at run time, from the system folder only: an N edition has no mfplat.dll, and a
// static import would keep the whole engine from starting there.
#include <windows.h>
// windows.h first.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>

#include <cstring>
#include <optional>

#include "core/paths.h"
#include "platform/video_encoder.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {

namespace {

using win32::hresult_error;

// The Media Foundation entry points this encoder calls, loaded once and kept for the life
// of the process (its work queue threads outlive any one writer).
struct MfApi {
  decltype(&::MFStartup) startup = nullptr;
  decltype(&::MFShutdown) shutdown = nullptr;
  decltype(&::MFCreateAttributes) create_attributes = nullptr;
  decltype(&::MFCreateMediaType) create_media_type = nullptr;
  decltype(&::MFCreateMemoryBuffer) create_memory_buffer = nullptr;
  decltype(&::MFCreateSample) create_sample = nullptr;
  decltype(&::MFCreateSinkWriterFromURL) create_sink_writer = nullptr;
};

template <typename F>
bool bind(HMODULE module, const char* name, F& out) {
  out = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  return out != nullptr;
}

Result<MfApi> load_mf_api() {
  HMODULE plat = LoadLibraryExW(L"mfplat.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (plat == nullptr) return win32::last_error("LoadLibraryExW(mfplat.dll)");
  HMODULE readwrite = LoadLibraryExW(L"mfreadwrite.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (readwrite == nullptr) return win32::last_error("LoadLibraryExW(mfreadwrite.dll)");
  MfApi api;
  const bool all = bind(plat, "MFStartup", api.startup) && bind(plat, "MFShutdown", api.shutdown) &&
                   bind(plat, "MFCreateAttributes", api.create_attributes) &&
                   bind(plat, "MFCreateMediaType", api.create_media_type) &&
                   bind(plat, "MFCreateMemoryBuffer", api.create_memory_buffer) &&
                   bind(plat, "MFCreateSample", api.create_sample) &&
                   bind(readwrite, "MFCreateSinkWriterFromURL", api.create_sink_writer);
  if (!all) return win32::last_error("GetProcAddress (Media Foundation)");
  return api;
}

const Result<MfApi>& mf_api() {
  static const Result<MfApi> api = load_mf_api();
  return api;
}

template <typename T>
struct Com {
  T* p = nullptr;
  Com() = default;
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() { reset(); }
  void reset() {
    if (p) p->Release();
    p = nullptr;
  }
  T** put() {
    reset();
    return &p;
  }
  T* operator->() const { return p; }
  T* get() const { return p; }
};

class MfEncoder final : public VideoEncoder {
 public:
  explicit MfEncoder(const MfApi& mf) : mf_(mf) {}
  ~MfEncoder() override {
    writer_.reset();
    if (mf_started_) mf_.shutdown();
    if (com_joined_) CoUninitialize();
  }

  Status open(const VideoSettings& s, const std::filesystem::path& file) {
    settings_ = s;
    HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (SUCCEEDED(hr)) com_joined_ = true;
    else if (hr != RPC_E_CHANGED_MODE) return hresult_error("CoInitializeEx", hr);
    hr = mf_.startup(MF_VERSION, MFSTARTUP_LITE);
    if (FAILED(hr)) return hresult_error("MFStartup", hr);
    mf_started_ = true;

    Com<IMFAttributes> attrs;
    hr = mf_.create_attributes(attrs.put(), 2);
    // The file is written under a temporary name, so the container is named, not guessed
    // from the extension.
    if (SUCCEEDED(hr)) hr = attrs->SetGUID(MF_TRANSCODE_CONTAINERTYPE, MFTranscodeContainerType_MPEG4);
    if (SUCCEEDED(hr)) hr = attrs->SetUINT32(MF_READWRITE_ENABLE_HARDWARE_TRANSFORMS, TRUE);
    if (FAILED(hr)) return hresult_error("MFCreateAttributes", hr);
    hr = mf_.create_sink_writer(file.wstring().c_str(), nullptr, attrs.get(), writer_.put());
    if (FAILED(hr)) return hresult_error("MFCreateSinkWriterFromURL", hr);

    Com<IMFMediaType> out;
    hr = mf_.create_media_type(out.put());
    if (SUCCEEDED(hr)) hr = out->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = out->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_H264);
    if (SUCCEEDED(hr)) hr = out->SetUINT32(MF_MT_AVG_BITRATE, s.bit_rate);
    if (SUCCEEDED(hr)) hr = set_common(out.get());
    DWORD stream = 0;
    if (SUCCEEDED(hr)) hr = writer_->AddStream(out.get(), &stream);
    if (FAILED(hr)) return hresult_error("IMFSinkWriter::AddStream (H.264)", hr);
    stream_ = stream;

    // RGB32 is bottom-up unless a stride says otherwise, which is how the canvas is stored.
    Com<IMFMediaType> in;
    hr = mf_.create_media_type(in.put());
    if (SUCCEEDED(hr)) hr = in->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    if (SUCCEEDED(hr)) hr = in->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    if (SUCCEEDED(hr)) hr = set_common(in.get());
    if (SUCCEEDED(hr)) hr = writer_->SetInputMediaType(stream_, in.get(), nullptr);
    if (FAILED(hr)) return hresult_error("IMFSinkWriter::SetInputMediaType (RGB32)", hr);
    hr = writer_->BeginWriting();
    if (FAILED(hr)) return hresult_error("IMFSinkWriter::BeginWriting", hr);
    return ok_status();
  }

  Status send_frame(const uint8_t* bgra_bottom_up, int64_t ticks_100ns) override {
    if (finished_) return Error("codificador já encerrado");
    if (!first_ticks_) first_ticks_ = ticks_100ns;
    const DWORD bytes = settings_.width * settings_.height * 4;
    Com<IMFMediaBuffer> buffer;
    HRESULT hr = mf_.create_memory_buffer(bytes, buffer.put());
    BYTE* data = nullptr;
    if (SUCCEEDED(hr)) hr = buffer->Lock(&data, nullptr, nullptr);
    if (SUCCEEDED(hr)) {
      std::memcpy(data, bgra_bottom_up, bytes);
      buffer->Unlock();
      hr = buffer->SetCurrentLength(bytes);
    }
    Com<IMFSample> sample;
    if (SUCCEEDED(hr)) hr = mf_.create_sample(sample.put());
    if (SUCCEEDED(hr)) hr = sample->AddBuffer(buffer.get());
    if (SUCCEEDED(hr)) hr = sample->SetSampleTime(ticks_100ns - *first_ticks_);
    if (SUCCEEDED(hr)) hr = sample->SetSampleDuration(10'000'000 / settings_.fps);
    if (SUCCEEDED(hr)) hr = writer_->WriteSample(stream_, sample.get());
    if (FAILED(hr)) return hresult_error("IMFSinkWriter::WriteSample", hr);
    return ok_status();
  }

  Status finish() override {
    if (finished_) return ok_status();
    finished_ = true;
    const HRESULT hr = writer_->Finalize();
    writer_.reset();
    if (FAILED(hr)) return hresult_error("IMFSinkWriter::Finalize", hr);
    return ok_status();
  }

 private:
  HRESULT set_common(IMFMediaType* t) const {
    HRESULT hr = t->SetUINT32(MF_MT_INTERLACE_MODE, MFVideoInterlace_Progressive);
    if (SUCCEEDED(hr)) hr = MFSetAttributeSize(t, MF_MT_FRAME_SIZE, settings_.width, settings_.height);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(t, MF_MT_FRAME_RATE, settings_.fps, 1);
    if (SUCCEEDED(hr)) hr = MFSetAttributeRatio(t, MF_MT_PIXEL_ASPECT_RATIO, 1, 1);
    return hr;
  }

  const MfApi& mf_;
  VideoSettings settings_;
  Com<IMFSinkWriter> writer_;
  DWORD stream_ = 0;
  std::optional<int64_t> first_ticks_;
  bool com_joined_ = false;
  bool mf_started_ = false;
  bool finished_ = false;
};

}  // namespace

namespace win32 {
Result<std::unique_ptr<VideoEncoder>> create_mf_video_encoder(const VideoSettings& settings,
                                                              const std::filesystem::path& file) {
  if (!settings.valid())
    return Error("configuração de vídeo inválida");
  const Result<MfApi>& mf = mf_api();
  if (!mf.ok()) return mf.error().context("Media Foundation ausente");
  auto enc = std::make_unique<MfEncoder>(*mf);
  LUMO_TRY_STATUS(enc->open(settings, file));
  return std::unique_ptr<VideoEncoder>(std::move(enc));
}
}  // namespace win32

}  // namespace lumo::platform
