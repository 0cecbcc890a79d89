// What Explorer reads from the shipped files, for the Wine resource test:
//   resource_probe version FILE     the version resource (GetFileVersionInfoW): one
//                                   "Name=value" line per string, then "fixed=a.b.c.d"
//   resource_probe manifest FILE    the embedded application manifest (RT_MANIFEST 1), as is
//   resource_probe app-id LINK      the shortcut's System.AppUserModel.ID (IPropertyStore)
//   resource_probe icon-sizes FILE N  the frames of icon group N: "sizes WxH:BPP..."
// Exits 1 when the thing asked for is not there.

#include <windows.h>
// windows.h first: the shell and COM headers need its types.
#include <objbase.h>
#include <propidl.h>
#include <propsys.h>
#include <shobjidl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The first call measures the text including its terminator, so the string gets n − 1 characters,
// and the second call's terminator lands on the string's own trailing null. Empty input gives n =
// 1 and a failed conversion gives 0; both return an empty string.
std::wstring widen(const char* s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s, -1, nullptr, 0);
  std::wstring w(n > 0 ? n - 1 : 0, L'\0');
  if (n > 1) MultiByteToWideChar(CP_UTF8, 0, s, -1, w.data(), n);
  return w;
}

// Uses the same measure-then-convert scheme towards UTF-8 and writes the bytes with no newline.
void print_utf8(const wchar_t* w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  std::string s(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  std::fwrite(s.data(), 1, s.size(), stdout);
}

int version(const std::wstring& file) {
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &ignored);
  if (size == 0) {
    std::puts("no version resource");
    return 1;
  }
  // The string serves only as raw storage of the exact size for the version block.
  std::string data(size, '\0');
  if (!GetFileVersionInfoW(file.c_str(), 0, size, data.data())) return 1;
  for (const wchar_t* name : {L"ProductName", L"CompanyName", L"FileDescription", L"FileVersion", L"ProductVersion",
                              L"OriginalFilename"}) {
    // Only this one string-table block is queried, so a file whose strings sit in another block
    // prints no Name=value lines, yet still prints its fixed line.
    std::wstring query = std::wstring(L"\\StringFileInfo\\041604b0\\") + name;
    void* value = nullptr;
    UINT len = 0;
    // Values of zero length are skipped rather than printed as "Name=".
    if (VerQueryValueW(data.data(), query.c_str(), &value, &len) && len > 0) {
      print_utf8(name);
      std::fputs("=", stdout);
      print_utf8(static_cast<const wchar_t*>(value));
      std::fputs("\n", stdout);
    }
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed != nullptr) {
    std::printf("fixed=%u.%u.%u.%u\n", unsigned{HIWORD(fixed->dwFileVersionMS)}, unsigned{LOWORD(fixed->dwFileVersionMS)},
                unsigned{HIWORD(fixed->dwFileVersionLS)}, unsigned{LOWORD(fixed->dwFileVersionLS)});
  }
  return 0;
}

int manifest(const std::wstring& file) {
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return 1;
  // Only the manifest with resource ID 1 is looked up; manifests under other IDs count as missing.
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24) /* RT_MANIFEST */);
  if (res == nullptr) {
    std::puts("no manifest");
    return 1;
  }
  HGLOBAL loaded = LoadResource(module, res);
  const void* text = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (text == nullptr) return 1;
  // Bytes are written exactly as stored, with no newline added and no change of encoding.
  std::fwrite(text, 1, SizeofResource(module, res), stdout);
  return 0;
}

int app_id(const std::wstring& link) {
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 1;
  IShellLinkW* sl = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                              reinterpret_cast<void**>(&sl)))) {
    return 1;
  }
  IPersistFile* pf = nullptr;
  IPropertyStore* store = nullptr;
  int status = 1;
  // Short-circuits in order: persist interface, read-only load of the link, property store. Any
  // failure leaves status 1 and prints nothing.
  if (SUCCEEDED(sl->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&pf))) &&
      SUCCEEDED(pf->Load(link.c_str(), STGM_READ)) &&
      SUCCEEDED(sl->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&store)))) {
    // PKEY_AppUserModel_ID.
    const PROPERTYKEY key = {{0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(store->GetValue(key, &value))) {
      // Only a string value succeeds; any other type prints its VARTYPE number and exits 1, and a
      // failed GetValue prints nothing.
      if (value.vt == VT_LPWSTR && value.pwszVal != nullptr) {
        std::fputs("app-id=", stdout);
        print_utf8(value.pwszVal);
        std::fputs("\n", stdout);
        status = 0;
      } else {
        std::printf("app-id type %u\n", static_cast<unsigned>(value.vt));
      }
      PropVariantClear(&value);
    }
  }
  // Releases the interfaces in the reverse of the order they were obtained.
  if (store) store->Release();
  if (pf) pf->Release();
  sl->Release();
  return status;
}

// The frames of icon group `group` as the group directory lists them (GRPICONDIR), the
// sizes LoadImage chooses from.
int icon_sizes(const std::wstring& file, int group) {
  HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (module == nullptr) return 1;
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(group), MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */);
  HGLOBAL loaded = res != nullptr ? LoadResource(module, res) : nullptr;
  const auto* dir = static_cast<const unsigned char*>(loaded != nullptr ? LockResource(loaded) : nullptr);
  // The directory needs at least its 6-byte header before the count can be read.
  if (dir == nullptr || SizeofResource(module, res) < 6) {
    std::puts("no icon group");
    return 1;
  }
  // The count is little-endian: bytes 4 and 5 of 0x03 and 0x00 give 3 entries.
  const int count = dir[4] | (dir[5] << 8);
  // Each entry takes 14 bytes, so 3 entries need 48 bytes; a shorter resource exits 1 without a
  // message.
  if (SizeofResource(module, res) < static_cast<DWORD>(6 + 14 * count)) return 1;
  std::fputs("sizes", stdout);
  // Each entry: width, height (0 means 256), colours, reserved, planes, bit count, bytes, id.
  for (int i = 0; i < count; ++i) {
    const unsigned char* e = dir + 6 + 14 * i;
    // Width or height 0 prints as 256, and the bit count is little-endian bytes 6 and 7: an entry
    // starting 0,0,0,0,1,0,32,0 prints " 256x256:32".
    std::printf(" %dx%d:%d", e[0] == 0 ? 256 : e[0], e[1] == 0 ? 256 : e[1], e[6] | (e[7] << 8));
  }
  std::fputs("\n", stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::puts("uso: resource_probe version|manifest|app-id|icon-sizes ARQUIVO [GRUPO]");
    return 2;
  }
  // The file argument is treated as UTF-8 for every command.
  const std::wstring file = widen(argv[2]);
  if (std::strcmp(argv[1], "version") == 0) return version(file);
  if (std::strcmp(argv[1], "manifest") == 0) return manifest(file);
  if (std::strcmp(argv[1], "app-id") == 0) return app_id(file);
  // icon-sizes needs exactly four arguments, otherwise it falls through to "unknown command". A
  // non-numeric group becomes 0 through atoi.
  if (std::strcmp(argv[1], "icon-sizes") == 0 && argc == 4) return icon_sizes(file, std::atoi(argv[3]));
  std::printf("unknown command %s\n", argv[1]);
  return 2;
}
