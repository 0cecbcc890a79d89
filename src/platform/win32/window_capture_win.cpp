// Window capture on Windows. Windows Graphics Capture is the system's way to capture one
// window; where its WinRT class is not registered at all (older Windows builds, and Wine,
// whose activation gives REGDB_E_CLASSNOTREG), a GDI copy of the window on a thread of its
// own keeps `frames` and the recording's frames working.
//
// Why the GDI path copies with BitBlt from the window DC and not PrintWindow: PrintWindow on
// another process's window can report success and draw nothing, so its result cannot be
// trusted without a check; BitBlt from GetWindowDC returns what is on screen. A minimized
// window (IsIconic) has nothing useful to copy, so it delivers no frame instead of a black one.
#include <windows.h>
// windows.h first.
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include <cstdio>
#include <mutex>

#include "core/worker.h"
#include "platform/win32/win32_util.h"
#include "platform/window_capture.h"

namespace lumo::platform {

namespace {

using win32::hresult_error;

// --- Windows Graphics Capture: the WinRT ABI, declared from the public documentation ---
//
// IGraphicsCaptureItemInterop (windows.graphics.capture.interop.h): creates a
// Windows.Graphics.Capture.GraphicsCaptureItem for a window handle. Its vtable is IUnknown's
// three methods, then CreateForWindow and CreateForMonitor.
struct IGraphicsCaptureItemInterop : public IUnknown {
 public:
  virtual HRESULT STDMETHODCALLTYPE CreateForWindow(HWND window, REFIID riid, void** result) = 0;
  virtual HRESULT STDMETHODCALLTYPE CreateForMonitor(HMONITOR monitor, REFIID riid, void** result) = 0;
};
constexpr GUID kIidGraphicsCaptureItemInterop = {
    0x3628E81B, 0x3CAC, 0x4C60, {0xB7, 0xF4, 0x23, 0xCE, 0x0E, 0x0C, 0x33, 0x56}};
// Windows.Graphics.Capture.IGraphicsCaptureItem (an IInspectable).
constexpr GUID kIidGraphicsCaptureItem = {0x79C3F95B, 0x31F7, 0x4EC2, {0xA4, 0x64, 0x63, 0x2E, 0xF5, 0xD3, 0x07, 0x60}};
constexpr wchar_t kCaptureItemClass[] = L"Windows.Graphics.Capture.GraphicsCaptureItem";

// A pure interface: one vtable pointer, no data of its own.
static_assert(sizeof(IGraphicsCaptureItemInterop) == sizeof(void*));

template <typename T>
struct ComPtr {
  T* p = nullptr;
  ~ComPtr() {
    if (p) p->Release();
  }
  T** put() { return &p; }
  T* operator->() const { return p; }
};

// Whether the Windows Graphics Capture class can be activated for this window. A missing
// class (REGDB_E_CLASSNOTREG) or a missing WinRT runtime is "not available"; the caller then
// copies the window with GDI.
HRESULT probe_graphics_capture(HWND hwnd) {
  HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
  const bool uninit = SUCCEEDED(hr);
  if (FAILED(hr) && hr != RPC_E_CHANGED_MODE) return hr;
  HSTRING_HEADER header;
  HSTRING name = nullptr;
  hr = WindowsCreateStringReference(kCaptureItemClass, UINT32(wcslen(kCaptureItemClass)), &header, &name);
  ComPtr<IGraphicsCaptureItemInterop> interop;
  if (SUCCEEDED(hr)) hr = RoGetActivationFactory(name, kIidGraphicsCaptureItemInterop, reinterpret_cast<void**>(interop.put()));
  ComPtr<IInspectable> item;
  if (SUCCEEDED(hr)) hr = interop->CreateForWindow(hwnd, kIidGraphicsCaptureItem, reinterpret_cast<void**>(item.put()));
  if (uninit) RoUninitialize();
  return hr;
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

class GdiCapture final : public WindowCapture {
 public:
  explicit GdiCapture(std::unique_ptr<Worker<Unit>> worker) : worker_(std::move(worker)) {}
  ~GdiCapture() override { (void)stop(); }

  bool ended() override { return worker_->finished(); }

  Status stop() override {
    if (stopped_) return ok_status();
    stopped_ = true;
    worker_->request_stop();
    if (!worker_->join_for(std::chrono::seconds(5))) return Error("a cópia GDI da janela não terminou em 5 s");
    auto r = worker_->take_result("pânico na cópia GDI da janela");
    if (!r.ok()) return std::move(r).error();
    return ok_status();
  }

 private:
  std::unique_ptr<Worker<Unit>> worker_;
  bool stopped_ = false;
};

class WinCaptureSource final : public WindowCaptureSource {
 public:
  Result<std::unique_ptr<WindowCapture>> start(WindowHandle window, const CaptureSettings& settings,
                                               std::shared_ptr<FrameSlot> slot) override {
    HWND hwnd = reinterpret_cast<HWND>(static_cast<uintptr_t>(window));
    if (!IsWindow(hwnd)) return hresult_error("CreateForWindow", HRESULT_FROM_WIN32(ERROR_INVALID_WINDOW_HANDLE));
    const HRESULT probe = probe_graphics_capture(hwnd);
    if (SUCCEEDED(probe)) {
      // The class exists: the frame pool and session are not part of this build yet, so the
      // window is copied with GDI here too (say so once).
      warn_once("captura: Windows Graphics Capture presente, mas esta versão copia a janela por GDI\n");
    } else {
      warn_once(fmt::format("captura: Windows Graphics Capture indisponível ({}); copiando a janela por GDI\n",
                            hresult_error("", probe).to_string_alternate()));
    }
    const auto interval = std::max(settings.min_update_interval, std::chrono::milliseconds(1));
    LUMO_TRY(auto worker, Worker<Unit>::start("cópia GDI da janela", [hwnd, interval, slot](std::stop_token st) {
               return run_gdi_capture(hwnd, interval, slot, st);
             }));
    return std::unique_ptr<WindowCapture>(new GdiCapture(std::move(worker)));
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

WindowCaptureSource& system_window_capture() {
  static WinCaptureSource source;
  return source;
}

}  // namespace lumo::platform
