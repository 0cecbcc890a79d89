// Window capture on Windows. Windows Graphics Capture is the system's way to capture one
// window: a Direct3D 11 device, a free-threaded frame pool and a session, run by a thread of
// our own with a message loop; each frame is copied through a staging texture into the slot.
// Where it cannot be used at all (its WinRT class is not registered on Windows before 1803 and
// on Wine, whose activation gives REGDB_E_CLASSNOTREG; no Direct3D 11 device; no free-threaded
// pool before 1903), a GDI copy of the window on a thread of its own keeps `frames` and the
// recording's frames working: that third path exists so the product degrades to a plainer
// picture instead of to no picture.
//
// Why the GDI path copies with BitBlt from the window DC and not PrintWindow: PrintWindow on
// another process's window can report success and draw nothing, so its result cannot be
// trusted without a check; BitBlt from GetWindowDC returns what is on screen. A minimized
// window (IsIconic) has nothing useful to copy, so it delivers no frame instead of a black one.
#include <windows.h>
// windows.h first.
#include <roapi.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include "core/worker.h"
#include "platform/win32/graphics_capture_abi.h"
#include "platform/win32/win32_util.h"
#include "platform/window_capture.h"
#include "platform/window_capture_path.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {

namespace {

using win32::ComPtr;
using win32::hresult_error;
namespace wgc = win32::wgc;

// --- Windows Graphics Capture ---

// One reference to an object of the hand-declared ABI: a call reads
// `pool_->vtbl->TryGetNextFrame(pool_.get(), ...)`.
template <typename Vtbl>
using Ref = ComPtr<wgc::Object<Vtbl>>;

template <typename Vtbl, typename Other>
HRESULT query(const Ref<Vtbl>& from, const win32::TypeId& id, Ref<Other>& out) {
  const GUID iid = wgc::to_guid(id);
  return from->unknown().QueryInterface(from.get(), iid, out.put_void());
}

// Messages of the capture thread's queue.
constexpr UINT kFrameArrivedMessage = WM_APP + 1;
constexpr UINT kItemClosedMessage = WM_APP + 2;
constexpr UINT kStopMessage = WM_APP + 3;
// How often the capture thread checks that the window still exists, in case the item's Closed
// event never comes.
constexpr UINT kWindowCheckMs = 1000;
constexpr int32_t kPoolBuffers = 2;

// An event handler that only posts a message to the capture thread. The free-threaded pool
// calls it on a thread of the system's pool; all the work then happens on the capture thread,
// which owns the Direct3D context. It answers IAgileObject, so the event source calls it
// directly instead of marshalling it.
struct PostingHandler {
  const wgc::EventHandlerVtbl* vtbl;  // first: the object as the ABI sees it
  std::atomic<ULONG> refs;
  std::atomic<DWORD> thread;  // 0 once the capture thread is gone
  GUID iid;
  UINT message;

  static Ref<wgc::EventHandlerVtbl> create(const win32::TypeId& iid, DWORD thread, UINT message) {
    Ref<wgc::EventHandlerVtbl> ref;
    auto* h = new PostingHandler{&kVtbl, {1}, {thread}, wgc::to_guid(iid), message};
    *ref.put() = reinterpret_cast<wgc::Object<wgc::EventHandlerVtbl>*>(h);
    return ref;
  }
  // No more messages: the thread that would receive them is ending.
  static void detach(const Ref<wgc::EventHandlerVtbl>& ref) {
    if (ref) reinterpret_cast<PostingHandler*>(ref.get())->thread.store(0);
  }

  static HRESULT STDMETHODCALLTYPE query_interface(wgc::Self self, REFIID riid, void** out) {
    auto* h = static_cast<PostingHandler*>(self);
    static constexpr GUID kAgile = wgc::to_guid(wgc::kIdAgileObject);
    if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, h->iid) || IsEqualGUID(riid, kAgile)) {
      h->refs.fetch_add(1);
      *out = self;
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE add_ref(wgc::Self self) { return static_cast<PostingHandler*>(self)->refs.fetch_add(1) + 1; }
  static ULONG STDMETHODCALLTYPE release(wgc::Self self) {
    auto* h = static_cast<PostingHandler*>(self);
    const ULONG left = h->refs.fetch_sub(1) - 1;
    if (left == 0) delete h;
    return left;
  }
  static HRESULT STDMETHODCALLTYPE invoke(wgc::Self self, wgc::Inspectable*, wgc::Inspectable*) {
    auto* h = static_cast<PostingHandler*>(self);
    if (const DWORD t = h->thread.load()) PostThreadMessageW(t, h->message, 0, 0);
    return S_OK;
  }
  static constexpr wgc::EventHandlerVtbl kVtbl = {{query_interface, add_ref, release}, invoke};
};
static_assert(std::is_standard_layout_v<PostingHandler> && offsetof(PostingHandler, vtbl) == 0);

template <size_t N>
HRESULT activation_factory(const wchar_t (&class_name)[N], const win32::TypeId& iid, void** out) {
  HSTRING_HEADER header;
  HSTRING name = nullptr;
  const HRESULT hr = WindowsCreateStringReference(class_name, UINT32(N - 1), &header, &name);
  if (FAILED(hr)) return hr;
  const GUID guid = wgc::to_guid(iid);
  return RoGetActivationFactory(name, guid, out);
}

// The consent to capture without the border is asked once per process, by the first start
// that wants no border; every later start reuses the answer. The request is an asynchronous
// WinRT operation whose Status is polled: a prompt answered in a few seconds is waited for, a
// later answer is kept by Windows for the next run. A system without the class (before build
// 20348, Wine) or a request that fails has no consent to ask: the set-up goes on as before and
// Windows decides.
constexpr DWORD kConsentLimitMs = 8000;  // inside kSetUpLimit, with room for the rest
constexpr DWORD kConsentPollMs = 50;

BorderConsent ask_border_consent() {
  Ref<wgc::CaptureAccessStaticsVtbl> access;
  if (FAILED(activation_factory(wgc::kCaptureAccessClass, wgc::kIdCaptureAccessStatics, access.put_void())))
    return BorderConsent::kNotAsked;
  Ref<wgc::AccessStatusOperationVtbl> request;
  Ref<wgc::AsyncInfoVtbl> info;
  if (FAILED(access->vtbl->RequestAccessAsync(access.get(), wgc::kAccessKindBorderless, request.put())) ||
      FAILED(query(request, wgc::kIdAsyncInfo, info)))
    return BorderConsent::kNotAsked;
  const ULONGLONG deadline = GetTickCount64() + kConsentLimitMs;
  for (;;) {
    int32_t status = wgc::kAsyncStarted;
    if (FAILED(info->vtbl->get_Status(info.get(), &status))) return BorderConsent::kNotAsked;
    if (status == wgc::kAsyncCompleted) {
      int32_t answer = 0;
      if (FAILED(request->vtbl->GetResults(request.get(), &answer))) return BorderConsent::kNotAsked;
      return border_consent_from_access_status(answer);
    }
    if (status == wgc::kAsyncCanceled) return BorderConsent::kUnanswered;
    if (status != wgc::kAsyncStarted) return BorderConsent::kNotAsked;  // the request itself failed
    if (GetTickCount64() >= deadline) return BorderConsent::kUnanswered;
    Sleep(kConsentPollMs);
  }
}

BorderConsent border_consent() {
  static std::mutex mu;
  static std::optional<BorderConsent> answer;
  std::lock_guard lock(mu);
  if (!answer) answer = ask_border_consent();
  return *answer;
}

// How the set-up on the capture thread went; reported once to start().
struct SetUpReport {
  GraphicsCaptureStep step = GraphicsCaptureStep::kActivation;
  HRESULT hr = E_FAIL;
  const char* call = "";
};

struct SetUpMailbox {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SetUpReport> report;

  void post(const SetUpReport& r) {
    {
      std::lock_guard lock(mu);
      report = r;
    }
    cv.notify_all();
  }
  std::optional<SetUpReport> wait_for(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, limit, [&] { return report.has_value(); });
    return report;
  }
};

// One Windows Graphics Capture session; lives on the capture thread and is used only there.
class GraphicsCaptureSession {
 public:
  GraphicsCaptureSession(HWND hwnd, std::shared_ptr<FrameSlot> slot, DWORD thread)
      : hwnd_(hwnd), slot_(std::move(slot)), thread_(thread) {}
  GraphicsCaptureSession(const GraphicsCaptureSession&) = delete;
  GraphicsCaptureSession& operator=(const GraphicsCaptureSession&) = delete;
  ~GraphicsCaptureSession() { tear_down(); }

  SetUpReport set_up(const CaptureSettings& settings) {
    SetUpReport r;
    auto failed = [&r](GraphicsCaptureStep step, const char* call, HRESULT hr) {
      r = {step, hr, call};
      return FAILED(hr);
    };
    using Step = GraphicsCaptureStep;
    Ref<wgc::CaptureItemInteropVtbl> interop;
    Ref<wgc::FramePoolStatics2Vtbl> pools;
    if (failed(Step::kActivation, "RoGetActivationFactory(Windows.Graphics.Capture.GraphicsCaptureItem)",
               activation_factory(wgc::kCaptureItemClass, wgc::kIdCaptureItemInterop, interop.put_void())) ||
        failed(Step::kActivation, "RoGetActivationFactory(Windows.Graphics.Capture.Direct3D11CaptureFramePool)",
               activation_factory(wgc::kFramePoolClass, wgc::kIdFramePoolStatics2, pools.put_void())))
      return r;
    // Without the user's consent Windows ignores a request for no border; the caller's second
    // attempt then says so and keeps the default border.
    if (!settings.border_default &&
        failed(Step::kBorder, "GraphicsCaptureAccess.RequestAccessAsync(Borderless)",
               HRESULT(border_step_hresult(border_consent()))))
      return r;
    if (failed(Step::kDevice, "Direct3D 11", create_device())) return r;

    const GUID item_iid = wgc::to_guid(wgc::kIdCaptureItem);
    if (failed(Step::kItem, "CreateForWindow", interop->vtbl->CreateForWindow(interop.get(), hwnd_, item_iid, item_.put_void())) ||
        failed(Step::kItem, "GraphicsCaptureItem.Size", item_->vtbl->get_Size(item_.get(), &pool_size_)))
      return r;
    pool_size_.width = std::max(pool_size_.width, 1);
    pool_size_.height = std::max(pool_size_.height, 1);
    if (failed(Step::kFramePool, "CreateFreeThreaded",
               pools->vtbl->CreateFreeThreaded(pools.get(), device_.get(), wgc::kPixelFormatB8G8R8A8UIntNormalized, kPoolBuffers,
                                         pool_size_, pool_.put())) ||
        failed(Step::kSession, "CreateCaptureSession", pool_->vtbl->CreateCaptureSession(pool_.get(), item_.get(), session_.put())))
      return r;

    // The pointer is not part of the meeting's picture (Windows 10 2004 on; older builds draw it).
    Ref<wgc::SessionBoolPropertyVtbl> cursor;
    if (SUCCEEDED(query(session_, wgc::kIdCaptureSession2, cursor))) (void)cursor->vtbl->put(cursor.get(), FALSE);
    if (!settings.border_default) {
      Ref<wgc::SessionBoolPropertyVtbl> border;
      if (failed(Step::kBorder, "IsBorderRequired", query(session_, wgc::kIdCaptureSession3, border)) ||
          failed(Step::kBorder, "IsBorderRequired", border->vtbl->put(border.get(), FALSE)))
        return r;
    }
    // Windows 11 24H2 on: frames no more often than asked. Before that every frame the
    // compositor produces arrives (30 to 60 a second in a video call): the interval is kept
    // here, holding the newest frame uncopied until it has passed.
    Ref<wgc::SessionIntervalPropertyVtbl> interval;
    min_interval_ms_ = static_cast<ULONGLONG>(settings.min_update_interval.count());
    software_interval_ = !(SUCCEEDED(query(session_, wgc::kIdCaptureSession5, interval)) &&
                           SUCCEEDED(interval->vtbl->put(interval.get(), wgc::TimeSpan{int64_t(min_interval_ms_) * 10'000})));

    frame_handler_ = PostingHandler::create(wgc::kIdFrameArrivedHandler, thread_, kFrameArrivedMessage);
    closed_handler_ = PostingHandler::create(wgc::kIdItemClosedHandler, thread_, kItemClosedMessage);
    if (failed(Step::kSession, "FrameArrived", pool_->vtbl->add_FrameArrived(pool_.get(), frame_handler_.get(), &frame_token_)))
      return r;
    frame_registered_ = true;
    if (failed(Step::kSession, "GraphicsCaptureItem.Closed",
               item_->vtbl->add_Closed(item_.get(), closed_handler_.get(), &closed_token_)))
      return r;
    closed_registered_ = true;
    if (failed(Step::kSession, "StartCapture", session_->vtbl->StartCapture(session_.get()))) return r;
    return SetUpReport{Step::kSession, S_OK, ""};
  }

  // The capture thread's message loop: frames until the stop message, the item's Closed event
  // or the window's disappearance.
  Status run() {
    const UINT_PTR timer = SetTimer(nullptr, 0, kWindowCheckMs, nullptr);
    Status outcome = ok_status();
    MSG msg;
    for (bool running = true; running;) {
      const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
      if (got == 0 || got == -1) break;
      if (msg.hwnd == nullptr) {
        if (msg.message == kStopMessage || msg.message == kItemClosedMessage) break;
        const bool held_frame_due = msg.message == WM_TIMER && held_timer_ != 0 && msg.wParam == held_timer_;
        if (held_frame_due) {
          KillTimer(nullptr, held_timer_);
          held_timer_ = 0;
        }
        if (msg.message == kFrameArrivedMessage || held_frame_due) {
          outcome = take_newest_frame();
          running = outcome.ok();
          continue;
        }
        if (msg.message == WM_TIMER && !IsWindow(hwnd_)) break;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (timer != 0) KillTimer(nullptr, timer);
    return outcome;
  }

 private:
  HRESULT create_device() {
    d3d11_ = LoadLibraryW(L"d3d11.dll");
    if (d3d11_ == nullptr) return HRESULT_FROM_WIN32(GetLastError());
    auto create = reinterpret_cast<wgc::D3D11CreateDeviceFn>(
        reinterpret_cast<void*>(GetProcAddress(d3d11_, "D3D11CreateDevice")));
    auto bridge = reinterpret_cast<wgc::CreateDirect3D11DeviceFromDXGIDeviceFn>(
        reinterpret_cast<void*>(GetProcAddress(d3d11_, "CreateDirect3D11DeviceFromDXGIDevice")));
    if (create == nullptr || bridge == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    HRESULT hr = E_FAIL;
    // BGRA support is what the capture's surfaces need; WARP covers a machine without a GPU.
    for (D3D_DRIVER_TYPE type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
      hr = create(nullptr, type, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0, D3D11_SDK_VERSION, d3d_.put(),
                  nullptr, context_.put());
      if (SUCCEEDED(hr)) break;
    }
    if (FAILED(hr)) return hr;
    ComPtr<IDXGIDevice> dxgi;
    hr = d3d_->QueryInterface(__uuidof(IDXGIDevice), dxgi.put_void());
    if (FAILED(hr)) return hr;
    Ref<wgc::InspectableVtbl> inspectable;
    hr = bridge(dxgi.get(), inspectable.put());
    if (FAILED(hr)) return hr;
    return query(inspectable, wgc::kIdDirect3DDevice, device_);
  }

  // Takes every frame waiting in the pool and copies the newest into the slot.
  Status take_newest_frame() {
    Ref<wgc::CaptureFrameVtbl> frame = std::move(held_);
    for (;;) {
      Ref<wgc::CaptureFrameVtbl> next;
      const HRESULT hr = pool_->vtbl->TryGetNextFrame(pool_.get(), next.put());
      if (FAILED(hr)) return hresult_error("TryGetNextFrame", hr);
      if (!next) break;
      frame = std::move(next);
    }
    if (!frame) return ok_status();
    const ULONGLONG now_ms = GetTickCount64();
    if (software_interval_ && copied_once_ && now_ms - last_copy_ms_ < min_interval_ms_) {
      // Too soon: no copy from the GPU. The frame waits (it holds one of the pool's buffers,
      // the other keeps receiving) and a newer one replaces it; the timer copies whichever is
      // newest when the interval is over.
      held_ = std::move(frame);
      if (held_timer_ == 0) {
        held_timer_ = SetTimer(nullptr, 0, static_cast<UINT>(min_interval_ms_ - (now_ms - last_copy_ms_)), nullptr);
      }
      return ok_status();
    }
    copied_once_ = true;
    last_copy_ms_ = now_ms;
    wgc::SizeInt32 content{};
    HRESULT hr = frame->vtbl->get_ContentSize(frame.get(), &content);
    if (FAILED(hr)) return hresult_error("Direct3D11CaptureFrame.ContentSize", hr);
    LUMO_TRY_STATUS(copy_frame(frame, content));
    close(frame);
    // The window was resized: the pool's buffers keep their size until it is recreated, so
    // this frame was cut to them and the next ones come at the new size.
    if (content.width > 0 && content.height > 0 &&
        (content.width != pool_size_.width || content.height != pool_size_.height)) {
      hr = pool_->vtbl->Recreate(pool_.get(), device_.get(), wgc::kPixelFormatB8G8R8A8UIntNormalized, kPoolBuffers, content);
      if (FAILED(hr)) return hresult_error("Direct3D11CaptureFramePool.Recreate", hr);
      pool_size_ = content;
    }
    return ok_status();
  }

  Status copy_frame(const Ref<wgc::CaptureFrameVtbl>& frame, const wgc::SizeInt32& content) {
    Ref<wgc::InspectableVtbl> surface;
    HRESULT hr = frame->vtbl->get_Surface(frame.get(), surface.put());
    if (FAILED(hr)) return hresult_error("Direct3D11CaptureFrame.Surface", hr);
    Ref<wgc::DxgiInterfaceAccessVtbl> access;
    hr = query(surface, wgc::kIdDxgiInterfaceAccess, access);
    ComPtr<ID3D11Texture2D> texture;
    if (SUCCEEDED(hr)) hr = access->vtbl->GetInterface(access.get(), __uuidof(ID3D11Texture2D), texture.put_void());
    if (FAILED(hr)) return hresult_error("IDirect3DDxgiInterfaceAccess::GetInterface", hr);
    D3D11_TEXTURE2D_DESC desc{};
    texture->GetDesc(&desc);
    if (!staging_ || desc.Width != staging_width_ || desc.Height != staging_height_ || desc.Format != staging_format_) {
      D3D11_TEXTURE2D_DESC sd{};
      sd.Width = desc.Width;
      sd.Height = desc.Height;
      sd.MipLevels = 1;
      sd.ArraySize = 1;
      sd.Format = desc.Format;
      sd.SampleDesc.Count = 1;
      sd.Usage = D3D11_USAGE_STAGING;
      sd.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
      staging_.reset();
      hr = d3d_->CreateTexture2D(&sd, nullptr, staging_.put());
      if (FAILED(hr)) return hresult_error("CreateTexture2D (staging)", hr);
      staging_width_ = desc.Width;
      staging_height_ = desc.Height;
      staging_format_ = desc.Format;
    }
    context_->CopyResource(staging_.get(), texture.get());
    D3D11_MAPPED_SUBRESOURCE mapped{};
    hr = context_->Map(staging_.get(), 0, D3D11_MAP_READ, 0, &mapped);
    if (FAILED(hr)) return hresult_error("ID3D11DeviceContext::Map", hr);
    // The content can be smaller than the buffer (the window shrank before the pool was recreated).
    const uint64_t width = std::min<uint64_t>(desc.Width, uint64_t(std::max(content.width, 0)));
    const uint64_t height = std::min<uint64_t>(desc.Height, uint64_t(std::max(content.height, 0)));
    if (width > 0 && height > 0) slot_->store(static_cast<const uint8_t*>(mapped.pData), width, height, mapped.RowPitch);
    context_->Unmap(staging_.get(), 0);
    return ok_status();
  }

  template <typename Vtbl>
  static void close(const Ref<Vtbl>& object) {
    Ref<wgc::ClosableVtbl> closable;
    if (object && SUCCEEDED(query(object, wgc::kIdClosable, closable))) (void)closable->vtbl->Close(closable.get());
  }

  void tear_down() {
    if (held_timer_ != 0) KillTimer(nullptr, held_timer_);
    held_timer_ = 0;
    close(held_);
    held_.reset();
    PostingHandler::detach(frame_handler_);
    PostingHandler::detach(closed_handler_);
    if (frame_registered_) (void)pool_->vtbl->remove_FrameArrived(pool_.get(), frame_token_);
    if (closed_registered_) (void)item_->vtbl->remove_Closed(item_.get(), closed_token_);
    frame_registered_ = closed_registered_ = false;
    close(session_);
    close(pool_);
    session_.reset();
    pool_.reset();
    item_.reset();
    frame_handler_.reset();
    closed_handler_.reset();
    staging_.reset();
    context_.reset();
    close(device_);
    device_.reset();
    d3d_.reset();
    if (d3d11_ != nullptr) FreeLibrary(std::exchange(d3d11_, nullptr));
  }

  HWND hwnd_;
  std::shared_ptr<FrameSlot> slot_;
  DWORD thread_;
  HMODULE d3d11_ = nullptr;
  ComPtr<ID3D11Device> d3d_;
  ComPtr<ID3D11DeviceContext> context_;
  Ref<wgc::Direct3DDeviceVtbl> device_;
  Ref<wgc::CaptureItemVtbl> item_;
  Ref<wgc::FramePoolVtbl> pool_;
  Ref<wgc::CaptureSessionVtbl> session_;
  Ref<wgc::EventHandlerVtbl> frame_handler_;
  Ref<wgc::EventHandlerVtbl> closed_handler_;
  EventRegistrationToken frame_token_{};
  EventRegistrationToken closed_token_{};
  bool frame_registered_ = false;
  bool closed_registered_ = false;
  wgc::SizeInt32 pool_size_{};
  // The interval kept in software where the session cannot keep it (before 24H2).
  bool software_interval_ = false;
  ULONGLONG min_interval_ms_ = 0;
  bool copied_once_ = false;
  ULONGLONG last_copy_ms_ = 0;
  Ref<wgc::CaptureFrameVtbl> held_;
  UINT_PTR held_timer_ = 0;
  ComPtr<ID3D11Texture2D> staging_;
  UINT staging_width_ = 0, staging_height_ = 0;
  DXGI_FORMAT staging_format_ = DXGI_FORMAT_UNKNOWN;
};

// The capture thread: sets the session up, reports how that went, then runs its message loop
// until told to stop. A failed set-up ends the thread at once; start() then decides.
Result<Unit> run_graphics_capture(HWND hwnd, CaptureSettings settings, std::shared_ptr<FrameSlot> slot,
                                  std::shared_ptr<SetUpMailbox> mailbox, std::stop_token stop) {
  MSG msg;
  // Creates the thread's message queue, so nothing posted from here on is lost.
  PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  const DWORD thread = GetCurrentThreadId();
  const HRESULT init = RoInitialize(RO_INIT_MULTITHREADED);
  if (FAILED(init)) {
    mailbox->post({GraphicsCaptureStep::kActivation, init, "RoInitialize"});
    return Unit{};
  }
  Status outcome = ok_status();
  {
    GraphicsCaptureSession session(hwnd, std::move(slot), thread);
    const SetUpReport report = session.set_up(settings);
    mailbox->post(report);
    if (SUCCEEDED(report.hr) && !stop.stop_requested()) {
      // Runs at once when start() has already given up waiting.
      std::stop_callback on_stop(stop, [thread] { PostThreadMessageW(thread, kStopMessage, 0, 0); });
      outcome = session.run();
    }
  }
  RoUninitialize();
  if (!outcome.ok()) return std::move(outcome).error();
  return Unit{};
}

// --- GDI copy of the window ---

class GdiCopier {
 public:
  ~GdiCopier() { release(); }

  // One frame into `slot`; false when there is nothing to deliver this time.
  bool copy(HWND hwnd, FrameSlot& slot) {
    if (IsIconic(hwnd)) return false;
    RECT r{};
    if (!GetWindowRect(hwnd, &r)) return false;
    const LONG w = r.right - r.left, h = r.bottom - r.top;
    if (w <= 0 || h <= 0) return false;
    HDC window_dc = GetWindowDC(hwnd);
    if (!window_dc) return false;
    if (w != width_ || h != height_ || !bitmap_) {
      release();
      memory_dc_ = CreateCompatibleDC(window_dc);
      BITMAPINFO bi{};
      bi.bmiHeader.biSize = sizeof bi.bmiHeader;
      bi.bmiHeader.biWidth = w;
      bi.bmiHeader.biHeight = -h;  // top-down
      bi.bmiHeader.biPlanes = 1;
      bi.bmiHeader.biBitCount = 32;
      bi.bmiHeader.biCompression = BI_RGB;
      void* bits = nullptr;
      bitmap_ = memory_dc_ ? CreateDIBSection(window_dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0) : nullptr;
      if (!bitmap_) {
        ReleaseDC(hwnd, window_dc);
        release();
        return false;
      }
      old_ = SelectObject(memory_dc_, bitmap_);
      width_ = w;
      height_ = h;
      pixels_.resize(size_t(w) * h * 4);
    }
    const BOOL copied = BitBlt(memory_dc_, 0, 0, w, h, window_dc, 0, 0, SRCCOPY);
    ReleaseDC(hwnd, window_dc);
    if (!copied) return false;
    GdiFlush();
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    if (GetDIBits(memory_dc_, bitmap_, 0, UINT(h), pixels_.data(), &bi, DIB_RGB_COLORS) != h) return false;
    // GDI leaves the fourth byte 0; the frame's pixels are opaque.
    for (size_t i = 3; i < pixels_.size(); i += 4) pixels_[i] = 255;
    slot.store(pixels_.data(), uint64_t(w), uint64_t(h), size_t(w) * 4);
    return true;
  }

 private:
  void release() {
    if (memory_dc_ && old_) SelectObject(memory_dc_, old_);
    if (bitmap_) DeleteObject(bitmap_);
    if (memory_dc_) DeleteDC(memory_dc_);
    memory_dc_ = nullptr;
    bitmap_ = nullptr;
    old_ = nullptr;
    width_ = height_ = 0;
  }

  HDC memory_dc_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ old_ = nullptr;
  LONG width_ = 0, height_ = 0;
  std::vector<uint8_t> pixels_;
};

Result<Unit> run_gdi_capture(HWND hwnd, std::chrono::milliseconds interval, std::shared_ptr<FrameSlot> slot,
                             std::stop_token stop) {
  GdiCopier copier;
  HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!wake) return win32::last_error("CreateEventW");
  std::stop_callback on_stop(stop, [wake] { SetEvent(wake); });
  for (;;) {
    if (!IsWindow(hwnd)) break;  // the window closed: the capture ends by itself
    copier.copy(hwnd, *slot);
    if (WaitForSingleObject(wake, DWORD(interval.count())) == WAIT_OBJECT_0) break;
  }
  CloseHandle(wake);
  return Unit{};
}

// A capture running on a worker thread, whichever way it copies the window.
class ThreadCapture final : public WindowCapture {
 public:
  ThreadCapture(std::unique_ptr<Worker<Unit>> worker, std::string what) : worker_(std::move(worker)), what_(std::move(what)) {}
  ~ThreadCapture() override { (void)stop(); }

  bool ended() override { return worker_->finished(); }

  Status stop() override {
    if (stopped_) return ok_status();
    stopped_ = true;
    worker_->request_stop();
    if (!worker_->join_for(kStopLimit)) return make_error("a {} não terminou em 5 s", what_);
    auto r = worker_->take_result("pânico na " + what_);
    if (!r.ok()) return std::move(r).error();
    return ok_status();
  }

  static constexpr std::chrono::seconds kStopLimit{5};

 private:
  std::unique_ptr<Worker<Unit>> worker_;
  std::string what_;
  bool stopped_ = false;
};

// Creating the device and the session takes milliseconds, and the first start without a border
// may wait up to kConsentLimitMs for the user's consent; a set-up that has not answered by
// then is treated as failed and left behind (it is told to stop as soon as it answers).
constexpr std::chrono::seconds kSetUpLimit{10};

class WinCaptureSource final : public WindowCaptureSource {
 public:
  Result<std::unique_ptr<WindowCapture>> start(WindowHandle window, const CaptureSettings& settings,
                                               std::shared_ptr<FrameSlot> slot) override {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
    if (!IsWindow(hwnd)) return hresult_error("CreateForWindow", HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
    CaptureSettings wanted = settings;
    wanted.min_update_interval = std::max(settings.min_update_interval, std::chrono::milliseconds(1));

    auto mailbox = std::make_shared<SetUpMailbox>();
    LUMO_TRY(auto worker, Worker<Unit>::start("captura da janela", [hwnd, wanted, slot, mailbox](std::stop_token st) {
               return run_graphics_capture(hwnd, wanted, slot, mailbox, st);
             }));
    SetUpReport report{GraphicsCaptureStep::kActivation, HRESULT_FROM_WIN32(ERROR_TIMEOUT), "Windows Graphics Capture"};
    if (auto answered = mailbox->wait_for(kSetUpLimit)) report = *answered;
    switch (choose_window_capture_path(report.step, uint32_t(report.hr))) {
      case WindowCapturePath::kGraphicsCapture:
        return std::unique_ptr<WindowCapture>(new ThreadCapture(std::move(worker), "captura da janela"));
      case WindowCapturePath::kRetryWithDefaultBorder:
        (void)worker->join_for(ThreadCapture::kStopLimit);
        return hresult_error(report.call, report.hr);
      case WindowCapturePath::kGdiCopy:
        break;
    }
    worker->request_stop();
    (void)worker->join_for(ThreadCapture::kStopLimit);
    warn_once(fmt::format("captura: Windows Graphics Capture indisponível ({}); copiando a janela por GDI\n",
                          hresult_error(report.call, report.hr).to_string_alternate()));
    const auto interval = wanted.min_update_interval;
    LUMO_TRY(auto gdi, Worker<Unit>::start("cópia GDI da janela", [hwnd, interval, slot](std::stop_token st) {
               return run_gdi_capture(hwnd, interval, slot, st);
             }));
    return std::unique_ptr<WindowCapture>(new ThreadCapture(std::move(gdi), "cópia GDI da janela"));
  }

 private:
  void warn_once(const std::string& text) {
    std::call_once(warned_, [&] {
      std::fputs(text.c_str(), stderr);
      std::fflush(stderr);
    });
  }
  std::once_flag warned_;
};

}  // namespace

namespace win32 {
std::unique_ptr<WindowCaptureSource> make_window_capture() { return std::make_unique<WinCaptureSource>(); }
}  // namespace win32

}  // namespace lumo::platform
