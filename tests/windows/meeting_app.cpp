// A stand-in meeting application for the Wine tests: a visible top-level window with the
// title given as the first argument and, with --tone HZ, a sine tone played through the
// default render endpoint in shared mode (which also makes it a playing audio session), and
// with --quadrants four coloured quadrants.
// It prints "pid=<n>" once the window and the sound are up, and ends when the file named by
// --quit-file appears, or after 60 s.

#include <windows.h>
// windows.h first: the Core Audio headers need its types.
#include <audioclient.h>
#include <mmdeviceapi.h>
#include <shellapi.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <thread>

namespace {

// --quadrants: the client area painted red, green, blue and yellow (top-left, top-right,
// bottom-left, bottom-right), so a screen capture can be checked by its colours.
bool g_quadrants = false;

LRESULT CALLBACK window_proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_PAINT && g_quadrants) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    RECT c{};
    GetClientRect(hwnd, &c);
    const LONG mx = c.right / 2, my = c.bottom / 2;
    const struct {
      RECT r;
      COLORREF color;
    } parts[] = {{{0, 0, mx, my}, RGB(220, 30, 30)},
                 {{mx, 0, c.right, my}, RGB(30, 200, 30)},
                 {{0, my, mx, c.bottom}, RGB(30, 30, 220)},
                 {{mx, my, c.right, c.bottom}, RGB(230, 220, 20)}};
    for (const auto& p : parts) {
      HBRUSH b = CreateSolidBrush(p.color);
      FillRect(dc, &p.r, b);
      DeleteObject(b);
    }
    EndPaint(hwnd, &ps);
    return 0;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

template <typename T>
void release(T*& p) {
  if (p != nullptr) p->Release();
  p = nullptr;
}

// Plays `hz` until `stop` is set; returns false (after printing why) when it cannot start.
bool play_tone(double hz, HANDLE started, const std::atomic<bool>& stop) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return false;
  IMMDeviceEnumerator* enumerator = nullptr;
  IMMDevice* device = nullptr;
  IAudioClient* client = nullptr;
  IAudioRenderClient* render = nullptr;
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 48000;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 4;
  format.nAvgBytesPerSec = 48000 * 4;
  UINT32 buffer_frames = 0;
  HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, __uuidof(IMMDeviceEnumerator),
                                reinterpret_cast<void**>(&enumerator));
  if (SUCCEEDED(hr)) hr = enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device);
  if (SUCCEEDED(hr)) hr = device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(&client));
  if (SUCCEEDED(hr))
    hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                            AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM | AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY, 2'000'000, 0,
                            &format, nullptr);
  if (SUCCEEDED(hr)) hr = client->GetBufferSize(&buffer_frames);
  if (SUCCEEDED(hr)) hr = client->GetService(__uuidof(IAudioRenderClient), reinterpret_cast<void**>(&render));
  if (SUCCEEDED(hr)) hr = client->Start();
  if (FAILED(hr)) {
    std::printf("som falhou: 0x%08lX\n", static_cast<unsigned long>(hr));
    std::fflush(stdout);
  } else {
    SetEvent(started);
    uint64_t frame = 0;
    while (!stop) {
      UINT32 padding = 0;
      if (FAILED(client->GetCurrentPadding(&padding))) break;
      const UINT32 room = buffer_frames - padding;
      BYTE* data = nullptr;
      if (room > 0 && SUCCEEDED(render->GetBuffer(room, &data))) {
        auto* pcm = reinterpret_cast<int16_t*>(data);
        for (UINT32 i = 0; i < room; ++i, ++frame) {
          const double phase = std::fmod(hz * static_cast<double>(frame) / 48000.0, 1.0);
          const auto v = static_cast<int16_t>(12000.0 * std::sin(2.0 * std::numbers::pi * phase));
          pcm[2 * i] = v;
          pcm[2 * i + 1] = v;
        }
        render->ReleaseBuffer(room, 0);
      }
      Sleep(20);
    }
    client->Stop();
  }
  release(render);
  release(client);
  release(device);
  release(enumerator);
  CoUninitialize();
  return SUCCEEDED(hr);
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 2) {
    std::puts("uso: meeting_app TÍTULO [--tone HZ] [--quit-file CAMINHO]");
    return 2;
  }
  const std::wstring title = argv[1];
  double tone_hz = 0;
  std::wstring quit_file;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == L"--tone") tone_hz = _wtof(argv[i + 1]);
    if (std::wstring(argv[i]) == L"--quit-file") quit_file = argv[i + 1];
  }
  for (int i = 2; i < argc; ++i)
    if (std::wstring(argv[i]) == L"--quadrants") g_quadrants = true;

  WNDCLASSW wc{};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"LumoTestMeeting";
  RegisterClassW(&wc);
  HWND hwnd = CreateWindowExW(0, wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 640,
                              400, nullptr, nullptr, wc.hInstance, nullptr);
  if (hwnd == nullptr) {
    std::printf("janela falhou: %lu\n", GetLastError());
    return 3;
  }
  ShowWindow(hwnd, SW_SHOW);

  std::atomic<bool> stop{false};
  std::thread sound;
  if (tone_hz > 0) {
    HANDLE started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    sound = std::thread([&] { play_tone(tone_hz, started, stop); });
    if (WaitForSingleObject(started, 10'000) != WAIT_OBJECT_0) {
      stop = true;
      sound.join();
      std::puts("som não começou");
      return 4;
    }
    CloseHandle(started);
  }
  std::printf("pid=%lu\n", GetCurrentProcessId());
  std::fflush(stdout);

  for (int i = 0; i < 6000; ++i) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (!quit_file.empty() && GetFileAttributesW(quit_file.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    Sleep(10);
  }
  stop = true;
  if (sound.joinable()) sound.join();
  DestroyWindow(hwnd);
  LocalFree(argv);
  return 0;
}
