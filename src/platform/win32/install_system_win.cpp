// Installation and single-instance facilities on Windows: module path, known folders, the
// named mutex, HKEY_CURRENT_USER writes, the shell link, delayed folder removal through
// cmd.exe, local time and the executable's own resources.

#include <windows.h>
// windows.h first: the shell and COM headers need its types.
#include <knownfolders.h>
#include <objbase.h>
#include <objidl.h>
#include <propidl.h>
#include <propsys.h>
#include <shlobj.h>
#include <shobjidl.h>

#include "core/paths.h"
#include "platform/install_system.h"
#include "platform/win32/win32_util.h"
#include "platform/win32/win32_parts.h"

namespace lumo::platform {
namespace {

using win32::widen;

class MutexLock final : public InstanceLock {
 public:
  explicit MutexLock(HANDLE h) : h_(h) {}

 private:
  win32::UniqueHandle h_;
};

class HKeyOwner {
 public:
  HKeyOwner() = default;
  HKeyOwner(const HKeyOwner&) = delete;
  HKeyOwner& operator=(const HKeyOwner&) = delete;
  ~HKeyOwner() {
    if (k_ != nullptr) RegCloseKey(k_);
  }
  HKEY* put() { return &k_; }
  HKEY get() const { return k_; }

 private:
  HKEY k_ = nullptr;
};

Status set_value(const std::string& key, const std::string& name, DWORD type, const BYTE* data, DWORD size) {
  HKeyOwner k;
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE,
                               nullptr, k.put(), nullptr);
  if (rc != ERROR_SUCCESS) return win32::win32_error("RegCreateKeyExW", static_cast<DWORD>(rc));
  rc = RegSetValueExW(k.get(), widen(name).c_str(), 0, type, data, size);
  if (rc != ERROR_SUCCESS) return win32::win32_error("RegSetValueExW", static_cast<DWORD>(rc));
  return ok_status();
}

// PKEY_AppUserModel_ID (propkey.h), spelled out so no GUID library is needed.
constexpr PROPERTYKEY kAppUserModelIdKey = {{0x9f4c2855, 0x9f79, 0x4b39, {0xa8, 0xd0, 0xe1, 0xd4, 0x2d, 0xe1, 0xd5, 0xf3}}, 5};

HRESULT set_app_user_model_id(IShellLinkW* link) {
  win32::ComPtr<IPropertyStore> store;
  HRESULT hr = link->QueryInterface(IID_IPropertyStore, store.put_void());
  if (FAILED(hr)) return hr;
  PROPVARIANT value;
  PropVariantInit(&value);
  value.vt = VT_LPWSTR;
  // Borrowed, not owned: the store copies it and nothing here clears it.
  value.pwszVal = const_cast<wchar_t*>(win32::kAppUserModelId);
  hr = store->SetValue(kAppUserModelIdKey, value);
  if (SUCCEEDED(hr)) hr = store->Commit();
  return hr;
}

}  // namespace

Result<std::filesystem::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 6; ++attempt) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return win32::last_error("GetModuleFileNameW");
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    buf.resize(buf.size() * 2);
  }
  return Error("GetModuleFileNameW: caminho longo demais");
}

namespace win32 {

std::optional<std::filesystem::path> documents_folder() {
  PWSTR path = nullptr;
  const HRESULT hr = SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &path);
  std::optional<std::filesystem::path> out;
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') out = std::filesystem::path(path);
  CoTaskMemFree(path);
  return out;
}

std::unique_ptr<InstanceLock> take_instance_lock(const std::string& name, bool& already_held) {
  already_held = false;
  HANDLE h = CreateMutexW(nullptr, TRUE, widen(name).c_str());
  const DWORD e = GetLastError();
  if (h == nullptr) {
    already_held = e == ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (e == ERROR_ALREADY_EXISTS) {
    CloseHandle(h);
    already_held = true;
    return nullptr;
  }
  return std::make_unique<MutexLock>(h);
}

Status registry_set_string(const std::string& key, const std::string& name, const std::string& value) {
  const std::wstring w = widen(value);
  // The data includes the terminating NUL.
  return set_value(key, name, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                   static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
}

Status registry_set_dword(const std::string& key, const std::string& name, uint32_t value) {
  const DWORD v = value;
  return set_value(key, name, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

Status registry_delete_value(const std::string& key, const std::string& name) {
  HKeyOwner k;
  LSTATUS rc = RegOpenKeyExW(HKEY_CURRENT_USER, widen(key).c_str(), 0, KEY_WRITE, k.put());
  if (rc != ERROR_SUCCESS) return win32::win32_error("RegOpenKeyExW", static_cast<DWORD>(rc));
  rc = RegDeleteValueW(k.get(), widen(name).c_str());
  if (rc != ERROR_SUCCESS) return win32::win32_error("RegDeleteValueW", static_cast<DWORD>(rc));
  return ok_status();
}

Status registry_delete_key(const std::string& key) {
  const std::wstring w = widen(key);
  const LSTATUS tree = RegDeleteTreeW(HKEY_CURRENT_USER, w.c_str());
  const LSTATUS self = RegDeleteKeyW(HKEY_CURRENT_USER, w.c_str());
  if (tree != ERROR_SUCCESS && self != ERROR_SUCCESS) {
    return win32::win32_error("RegDeleteTreeW", static_cast<DWORD>(tree));
  }
  return ok_status();
}

Status create_shortcut(const std::filesystem::path& link, const Shortcut& s) {
  const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  const bool joined = SUCCEEDED(init);
  Status result = ok_status();
  {
    win32::ComPtr<IShellLinkW> sl;
    HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, sl.put_void());
    if (FAILED(hr)) {
      result = win32::hresult_error("CoCreateInstance(ShellLink)", hr);
    } else {
      sl->SetPath(s.target.wstring().c_str());
      sl->SetWorkingDirectory(s.working_dir.wstring().c_str());
      sl->SetDescription(widen(s.description).c_str());
      sl->SetIconLocation(s.icon.wstring().c_str(), s.icon_index);
      // A shortcut without the id still starts the program: it is saved either way.
      const HRESULT id_hr = set_app_user_model_id(sl.get());
      win32::ComPtr<IPersistFile> pf;
      hr = sl->QueryInterface(IID_IPersistFile, pf.put_void());
      if (SUCCEEDED(hr)) hr = pf->Save(link.wstring().c_str(), TRUE);
      if (FAILED(hr)) {
        result = win32::hresult_error("IPersistFile::Save", hr);
      } else if (FAILED(id_hr)) {
        result = win32::hresult_error("IPropertyStore::SetValue(AppUserModelID)", id_hr);
      }
    }
  }
  if (joined) CoUninitialize();
  return result;
}

void schedule_folder_removal(const std::filesystem::path& folder) {
  wchar_t system[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(system, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return;
  const std::wstring cmd_exe = std::wstring(system) + L"\\cmd.exe";
  // Windows refuses to delete a running program, and the uninstaller is still running while
  // its last box is open, for as long as the user leaves it there. So the removal is tried
  // every two seconds until the folder is gone (the running lumo.exe is the last thing left),
  // giving up after a day. cmd.exe parses its own command line: it must receive exactly this
  // text after /c, so the line is built raw, with no C-runtime quoting added around or
  // inside it.
  const std::wstring dir = L"\"" + folder.wstring() + L"\"";
  std::wstring line = L"\"" + cmd_exe + L"\" /c for /l %i in (1,1,43200) do (ping 127.0.0.1 -n 3 > nul & rmdir /s /q " +
                      dir + L" 2> nul & if not exist " + dir + L" exit 0)";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (CreateProcessW(cmd_exe.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                     &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}

}  // namespace win32


std::span<const uint8_t> own_resource(int id) {
  HMODULE module = GetModuleHandleW(nullptr);
  HRSRC res = FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (res == nullptr) return {};
  HGLOBAL loaded = LoadResource(module, res);
  const DWORD size = SizeofResource(module, res);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return {};
  return {static_cast<const uint8_t*>(data), size};
}

}  // namespace lumo::platform
