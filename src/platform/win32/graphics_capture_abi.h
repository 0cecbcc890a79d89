#pragma once
// The Windows Graphics Capture ABI, declared by hand: MinGW ships no header for
// Windows.Graphics.Capture or for its Direct3D interop.
//
// Every interface is written as its vtable, a struct of function pointers in the documented
// method order, so the compiler can check what a mistake would silently break: the slot of
// each method (IUnknown's three methods, then IInspectable's three, then the interface's own
// in declaration order; a property is its get_ then its put_ method, an event its add_ then
// its remove_ method) and the ids the code queries (see winrt_type_id.h for the derived ones).
// Sources: the Windows.Graphics.Capture and Windows.Graphics.DirectX.Direct3D11 reference
// pages, windows.graphics.capture.interop.h and windows.graphics.directx.direct3d11.interop.h.
#include <windows.h>
// windows.h first.
#include <d3d11.h>
#include <dxgi.h>
#include <eventtoken.h>
#include <inspectable.h>
#include <winstring.h>

#include <cstddef>
#include <cstdint>

#include "platform/win32/winrt_type_id.h"

namespace lumo::platform::win32::wgc {

constexpr GUID to_guid(const TypeId& id) {
  return GUID{id.data1, id.data2, id.data3,
              {id.data4[0], id.data4[1], id.data4[2], id.data4[3], id.data4[4], id.data4[5], id.data4[6], id.data4[7]}};
}

// Windows.Graphics.SizeInt32, Windows.Foundation.TimeSpan (100 ns units), and
// DirectXPixelFormat.B8G8R8A8UIntNormalized (DXGI_FORMAT_B8G8R8A8_UNORM).
struct SizeInt32 {
  int32_t width;
  int32_t height;
};
struct TimeSpan {
  int64_t duration_100ns;
};
constexpr int32_t kPixelFormatB8G8R8A8UIntNormalized = 87;
static_assert(kPixelFormatB8G8R8A8UIntNormalized == DXGI_FORMAT_B8G8R8A8_UNORM);
static_assert(sizeof(SizeInt32) == 8 && sizeof(TimeSpan) == 8 && sizeof(EventRegistrationToken) == 8);

// ---- vtables ----

using Self = void*;

struct UnknownVtbl {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(Self, REFIID, void**);
  ULONG(STDMETHODCALLTYPE* AddRef)(Self);
  ULONG(STDMETHODCALLTYPE* Release)(Self);
};
struct InspectableVtbl {
  UnknownVtbl unknown;
  HRESULT(STDMETHODCALLTYPE* GetIids)(Self, ULONG*, IID**);
  HRESULT(STDMETHODCALLTYPE* GetRuntimeClassName)(Self, HSTRING*);
  HRESULT(STDMETHODCALLTYPE* GetTrustLevel)(Self, TrustLevel*);
};

// An object as the ABI sees it: a pointer to its vtable, which starts with IUnknown's methods.
template <typename Vtbl>
struct Object {
  const Vtbl* vtbl;
  const UnknownVtbl& unknown() const { return *reinterpret_cast<const UnknownVtbl*>(vtbl); }
  ULONG Release() { return unknown().Release(this); }
};

using Inspectable = Object<InspectableVtbl>;

// TypedEventHandler<TSender, Object>: a delegate, so IUnknown's methods and Invoke.
struct EventHandlerVtbl {
  UnknownVtbl unknown;
  HRESULT(STDMETHODCALLTYPE* Invoke)(Self, Inspectable* sender, Inspectable* args);
};

// IGraphicsCaptureItemInterop (windows.graphics.capture.interop.h): an IUnknown.
struct CaptureItemInteropVtbl {
  UnknownVtbl unknown;
  HRESULT(STDMETHODCALLTYPE* CreateForWindow)(Self, HWND, REFIID, void**);
  HRESULT(STDMETHODCALLTYPE* CreateForMonitor)(Self, HMONITOR, REFIID, void**);
};

// Windows.Graphics.Capture.IGraphicsCaptureItem.
struct CaptureItemVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* get_DisplayName)(Self, HSTRING*);
  HRESULT(STDMETHODCALLTYPE* get_Size)(Self, SizeInt32*);
  HRESULT(STDMETHODCALLTYPE* add_Closed)(Self, Object<EventHandlerVtbl>*, EventRegistrationToken*);
  HRESULT(STDMETHODCALLTYPE* remove_Closed)(Self, EventRegistrationToken);
};

// Windows.Graphics.DirectX.Direct3D11.IDirect3DDevice (requires IClosable).
struct Direct3DDeviceVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* Trim)(Self);
};

// IDirect3DDxgiInterfaceAccess (windows.graphics.directx.direct3d11.interop.h): an IUnknown.
struct DxgiInterfaceAccessVtbl {
  UnknownVtbl unknown;
  HRESULT(STDMETHODCALLTYPE* GetInterface)(Self, REFIID, void**);
};

// Windows.Graphics.Capture.IDirect3D11CaptureFrame.
struct CaptureFrameVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* get_Surface)(Self, Inspectable**);  // an IDirect3DSurface
  HRESULT(STDMETHODCALLTYPE* get_SystemRelativeTime)(Self, TimeSpan*);
  HRESULT(STDMETHODCALLTYPE* get_ContentSize)(Self, SizeInt32*);
};

struct CaptureSessionVtbl;

// Windows.Graphics.Capture.IDirect3D11CaptureFramePool.
struct FramePoolVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* Recreate)(Self, Object<Direct3DDeviceVtbl>*, int32_t pixel_format, int32_t buffers,
                                       SizeInt32);
  HRESULT(STDMETHODCALLTYPE* TryGetNextFrame)(Self, Object<CaptureFrameVtbl>**);
  HRESULT(STDMETHODCALLTYPE* add_FrameArrived)(Self, Object<EventHandlerVtbl>*, EventRegistrationToken*);
  HRESULT(STDMETHODCALLTYPE* remove_FrameArrived)(Self, EventRegistrationToken);
  HRESULT(STDMETHODCALLTYPE* CreateCaptureSession)(Self, Object<CaptureItemVtbl>*, Object<CaptureSessionVtbl>**);
  HRESULT(STDMETHODCALLTYPE* get_DispatcherQueue)(Self, Inspectable**);
};

// Windows.Graphics.Capture.IDirect3D11CaptureFramePoolStatics2 (Windows 10 1903 on).
struct FramePoolStatics2Vtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* CreateFreeThreaded)(Self, Object<Direct3DDeviceVtbl>*, int32_t pixel_format,
                                                 int32_t buffers, SizeInt32, Object<FramePoolVtbl>**);
};

// Windows.Graphics.Capture.IGraphicsCaptureSession.
struct CaptureSessionVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* StartCapture)(Self);
};
// IGraphicsCaptureSession2 (Windows 10 2004 on): IsCursorCaptureEnabled.
// IGraphicsCaptureSession3 (Windows 10 2104 / build 20348 on): IsBorderRequired.
// IGraphicsCaptureSession5 (Windows 11 24H2 on): MinUpdateInterval.
struct SessionBoolPropertyVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* get)(Self, boolean*);
  HRESULT(STDMETHODCALLTYPE* put)(Self, boolean);
};
struct SessionIntervalPropertyVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* get)(Self, TimeSpan*);
  HRESULT(STDMETHODCALLTYPE* put)(Self, TimeSpan);
};

// Windows.Foundation.IClosable.
struct ClosableVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* Close)(Self);
};

// Windows.Graphics.Capture.IGraphicsCaptureAccessStatics (build 20348 on): RequestAccessAsync
// takes a GraphicsCaptureAccessKind and gives an IAsyncOperation<AppCapabilityAccessStatus>.
struct AccessStatusOperationVtbl;
struct CaptureAccessStaticsVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* RequestAccessAsync)(Self, int32_t kind, Object<AccessStatusOperationVtbl>**);
};
// IAsyncOperation<AppCapabilityAccessStatus>: Completed (put, get), then GetResults.
struct AccessStatusOperationVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* put_Completed)(Self, void* handler);
  HRESULT(STDMETHODCALLTYPE* get_Completed)(Self, void** handler);
  HRESULT(STDMETHODCALLTYPE* GetResults)(Self, int32_t* status);
};
// Windows.Foundation.IAsyncInfo: Id, Status, ErrorCode, Cancel, Close.
struct AsyncInfoVtbl {
  InspectableVtbl inspectable;
  HRESULT(STDMETHODCALLTYPE* get_Id)(Self, UINT32*);
  HRESULT(STDMETHODCALLTYPE* get_Status)(Self, int32_t*);
  HRESULT(STDMETHODCALLTYPE* get_ErrorCode)(Self, HRESULT*);
  HRESULT(STDMETHODCALLTYPE* Cancel)(Self);
  HRESULT(STDMETHODCALLTYPE* Close)(Self);
};
constexpr int32_t kAccessKindBorderless = 0;  // GraphicsCaptureAccessKind.Borderless
// Windows.Foundation.AsyncStatus.
constexpr int32_t kAsyncStarted = 0;
constexpr int32_t kAsyncCompleted = 1;
constexpr int32_t kAsyncCanceled = 2;

// ---- layout checks: the slot of the first and last method, and the count ----

constexpr size_t slot(size_t offset) { return offset / sizeof(void*); }
template <typename Vtbl>
constexpr size_t slots() {
  return sizeof(Vtbl) / sizeof(void*);
}

static_assert(slots<UnknownVtbl>() == 3 && slots<InspectableVtbl>() == 6);
static_assert(slot(offsetof(EventHandlerVtbl, Invoke)) == 3 && slots<EventHandlerVtbl>() == 4);
static_assert(slot(offsetof(CaptureItemInteropVtbl, CreateForWindow)) == 3 && slots<CaptureItemInteropVtbl>() == 5);
static_assert(slot(offsetof(CaptureItemVtbl, get_DisplayName)) == 6 && slot(offsetof(CaptureItemVtbl, add_Closed)) == 8 &&
              slots<CaptureItemVtbl>() == 10);
static_assert(slot(offsetof(Direct3DDeviceVtbl, Trim)) == 6 && slots<Direct3DDeviceVtbl>() == 7);
static_assert(slot(offsetof(DxgiInterfaceAccessVtbl, GetInterface)) == 3 && slots<DxgiInterfaceAccessVtbl>() == 4);
static_assert(slot(offsetof(CaptureFrameVtbl, get_Surface)) == 6 && slot(offsetof(CaptureFrameVtbl, get_ContentSize)) == 8 &&
              slots<CaptureFrameVtbl>() == 9);
static_assert(slot(offsetof(FramePoolVtbl, Recreate)) == 6 && slot(offsetof(FramePoolVtbl, TryGetNextFrame)) == 7 &&
              slot(offsetof(FramePoolVtbl, add_FrameArrived)) == 8 &&
              slot(offsetof(FramePoolVtbl, CreateCaptureSession)) == 10 && slots<FramePoolVtbl>() == 12);
static_assert(slot(offsetof(FramePoolStatics2Vtbl, CreateFreeThreaded)) == 6 && slots<FramePoolStatics2Vtbl>() == 7);
static_assert(slot(offsetof(CaptureSessionVtbl, StartCapture)) == 6 && slots<CaptureSessionVtbl>() == 7);
static_assert(slot(offsetof(SessionBoolPropertyVtbl, put)) == 7 && slots<SessionBoolPropertyVtbl>() == 8);
static_assert(slot(offsetof(SessionIntervalPropertyVtbl, put)) == 7 && slots<SessionIntervalPropertyVtbl>() == 8);
static_assert(slot(offsetof(ClosableVtbl, Close)) == 6 && slots<ClosableVtbl>() == 7);
static_assert(slot(offsetof(CaptureAccessStaticsVtbl, RequestAccessAsync)) == 6 && slots<CaptureAccessStaticsVtbl>() == 7);
static_assert(slot(offsetof(AccessStatusOperationVtbl, put_Completed)) == 6 &&
              slot(offsetof(AccessStatusOperationVtbl, GetResults)) == 8 && slots<AccessStatusOperationVtbl>() == 9);
static_assert(slot(offsetof(AsyncInfoVtbl, get_Status)) == 7 && slot(offsetof(AsyncInfoVtbl, Close)) == 10 &&
              slots<AsyncInfoVtbl>() == 11);

// ---- runtime classes and interface ids ----

inline constexpr wchar_t kCaptureItemClass[] = L"Windows.Graphics.Capture.GraphicsCaptureItem";
inline constexpr wchar_t kFramePoolClass[] = L"Windows.Graphics.Capture.Direct3D11CaptureFramePool";
inline constexpr wchar_t kCaptureAccessClass[] = L"Windows.Graphics.Capture.GraphicsCaptureAccess";

inline constexpr TypeId kIdCaptureItemInterop = type_id("3628e81b-3cac-4c60-b7f4-23ce0e0c3356");
inline constexpr TypeId kIdCaptureItem = type_id("79c3f95b-31f7-4ec2-a464-632ef5d30760");
inline constexpr TypeId kIdFramePool = type_id("24eb6d22-1975-422e-82e7-780dbd8ddf24");
inline constexpr TypeId kIdFramePoolStatics2 = type_id("589b103f-6bbc-5df5-a991-02e28b3b66d5");
inline constexpr TypeId kIdCaptureFrame = type_id("fa50c623-38da-4b32-acf3-fa9734ad800e");
inline constexpr TypeId kIdCaptureSession = type_id("814e42a9-f70f-4ad7-939b-fddcc6eb880d");
inline constexpr TypeId kIdCaptureSession2 = type_id("2c39ae40-7d2e-5044-804e-8b6799d4cf9e");
inline constexpr TypeId kIdCaptureSession3 = type_id("f2cdd966-22ae-5ea1-9596-3a289344c3be");
inline constexpr TypeId kIdCaptureSession5 = type_id("67c0ea62-1f85-5061-925a-239be0ac09cb");
inline constexpr TypeId kIdClosable = type_id("30d5a829-7fa4-4026-83bb-d75bae4ea99e");
inline constexpr TypeId kIdCaptureAccessStatics = type_id("743ed370-06ec-5040-a58a-901f0f757095");
inline constexpr TypeId kIdAsyncInfo = type_id("00000036-0000-0000-c000-000000000046");
// Guid(2742428843, 36191, 18000, 157, 62, 158, 174, 61, 155, 198, 112) in the documentation.
inline constexpr TypeId kIdDirect3DDevice = type_id("a37624ab-8d5f-4650-9d3e-9eae3d9bc670");
inline constexpr TypeId kIdDxgiInterfaceAccess = type_id("a9b3d012-3df2-4ee3-b8d1-8695f457d3c1");
inline constexpr TypeId kIdAgileObject = type_id("94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90");

// The two event handlers, derived from their sender classes and those classes' default
// interfaces, and checked against the ids the SDK header prints for them.
inline constexpr std::string_view kFramePoolClassName = "Windows.Graphics.Capture.Direct3D11CaptureFramePool";
inline constexpr std::string_view kCaptureItemClassName = "Windows.Graphics.Capture.GraphicsCaptureItem";
inline constexpr TypeId kIdFrameArrivedHandler = typed_event_handler_id(kFramePoolClassName, kIdFramePool);
inline constexpr TypeId kIdItemClosedHandler = typed_event_handler_id(kCaptureItemClassName, kIdCaptureItem);
static_assert(kIdFrameArrivedHandler == type_id("51a947f7-79cf-5a3e-a3a5-1289cfa6dfe8"));
static_assert(kIdItemClosedHandler == type_id("e9c610c0-a68c-5bd9-8021-8589346eeee2"));

// The activation names are the same text as the names in the handlers' signatures.
constexpr bool same_text(const wchar_t* wide, std::string_view narrow) {
  size_t i = 0;
  for (; wide[i] != 0; ++i)
    if (i >= narrow.size() || wide[i] != wchar_t(narrow[i])) return false;
  return i == narrow.size();
}
static_assert(same_text(kCaptureItemClass, kCaptureItemClassName) && same_text(kFramePoolClass, kFramePoolClassName));

// d3d11.dll's WinRT bridge (windows.graphics.directx.direct3d11.interop.h). Looked up at run
// time: a system without it must still start the program and fall back to the GDI copy.
using CreateDirect3D11DeviceFromDXGIDeviceFn = HRESULT(WINAPI*)(IDXGIDevice*, Inspectable**);
using D3D11CreateDeviceFn = decltype(&D3D11CreateDevice);

}  // namespace lumo::platform::win32::wgc
