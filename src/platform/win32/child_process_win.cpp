// Child processes on Windows: CreateProcessW with CREATE_NO_WINDOW, standard input from NUL
// and standard output/error into pipes or appended to a file. Only the handles meant for the
// child are inherited (PROC_THREAD_ATTRIBUTE_HANDLE_LIST): two children started at the same
// time from different threads must never keep each other's pipe ends open, or a reader would
// wait forever for the end of a stream.

#include <windows.h>

#include <map>
#include <mutex>

#include "core/paths.h"
#include "platform/child_process.h"
#include "platform/win32/win32_util.h"

namespace lumo::platform {
namespace {

using win32::UniqueHandle;
using win32::widen;

// One argument quoted as the C runtime's parser reads it back.
std::wstring quote_argument(const std::wstring& arg) {
  // A non-empty argument with no space, tab, newline, vertical tab or quote passes unchanged; an
  // empty one must be quoted or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring out = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++backslashes;
    }
    if (i == arg.size()) {
      out.append(backslashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    out.push_back(arg[i]);
  }
  out.push_back(L'"');
  return out;
}

std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring cmd = quote_argument(program.wstring());
  for (const auto& a : args) cmd += L" " + quote_argument(widen(a));
  return cmd;
}

// The inherited environment with additions, as a CREATE_UNICODE_ENVIRONMENT block.
std::wstring environment_block(const std::vector<std::pair<std::string, std::string>>& extra) {
  // Names compare case-insensitively, so an extra PATH replaces an inherited Path instead of
  // adding a second entry.
  struct NoCase {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
  };
  std::map<std::wstring, std::wstring, NoCase> vars;
  std::vector<std::wstring> hidden;  // "=C:" style entries keep their place
  if (wchar_t* env = GetEnvironmentStringsW()) {
    for (const wchar_t* p = env; *p != L'\0'; p += wcslen(p) + 1) {
      const std::wstring entry(p);
      const size_t eq = entry.find(L'=', 1);
      // Entries that start with '=' and entries without '=' are kept verbatim ahead of the sorted
      // variables and are never overridden by extra.
      if (entry[0] == L'=' || eq == std::wstring::npos) {
        hidden.push_back(entry);
        continue;
      }
      vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    FreeEnvironmentStringsW(env);
  }
  // Extra variables replace inherited ones of the same name and are added otherwise.
  for (const auto& [k, v] : extra) vars[widen(k)] = widen(v);
  std::wstring block;
  for (const auto& h : hidden) block += h + L'\0';
  for (const auto& [k, v] : vars) block += k + L'=' + v + L'\0';
  // Each entry ends in its own NUL and one more NUL ends the block; the embedded NULs survive
  // because they are appended as characters.
  block += L'\0';
  return block;
}

class HandleReader final : public PipeReader {
 public:
  explicit HandleReader(HANDLE h) : h_(h) {}
  Result<size_t> read(char* buffer, size_t size) override {
    DWORD n = 0;
    // One call reads at most 1 MiB, which keeps the length within a DWORD.
    if (!ReadFile(h_.get(), buffer, static_cast<DWORD>(std::min<size_t>(size, 1 << 20)), &n, nullptr)) {
      const DWORD e = GetLastError();
      // A broken pipe means every write end has been closed, so it is reported as a zero-byte
      // read, the end of the stream.
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return size_t{0};
      return win32::win32_error("", e);
    }
    return static_cast<size_t>(n);
  }

 private:
  UniqueHandle h_;
};

class WinChild final : public ChildProcess {
 public:
  // Takes ownership of the process handle and of the two pipe read ends; both read ends are null
  // when output goes to a file.
  WinChild(HANDLE process, HANDLE out, HANDLE err) : process_(process), out_(out), err_(err) {}
  // Only read ends never handed out are closed here; a taken one belongs to its HandleReader.
  ~WinChild() override {
    if (out_ != nullptr) CloseHandle(out_);
    if (err_ != nullptr) CloseHandle(err_);
  }

  // Polls without blocking: a timeout means the child is still running; any other result reads the
  // exit code.
  std::optional<int> try_wait() override {
    const DWORD r = WaitForSingleObject(process_.get(), 0);
    if (r == WAIT_TIMEOUT) return std::nullopt;
    return exit_code();
  }

  Result<int> wait() override {
    if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) return win32::last_error("WaitForSingleObject");
    return exit_code();
  }

  // The process handle stays open until this object is destroyed, so the kill can never reach
  // another process.
  void kill() override { TerminateProcess(process_.get(), 1); }

  std::unique_ptr<PipeReader> take_stdout() override { return take(out_); }
  std::unique_ptr<PipeReader> take_stderr() override { return take(err_); }

 private:
  int exit_code() {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return -1;
    return static_cast<int>(code);
  }
  // Each stream can be taken once: the handle moves into the reader and the field is nulled, so a
  // second call returns null and the destructor does not close it again.
  static std::unique_ptr<PipeReader> take(HANDLE& h) {
    if (h == nullptr) return nullptr;
    auto r = std::make_unique<HandleReader>(h);
    h = nullptr;
    return r;
  }

  UniqueHandle process_;
  HANDLE out_;
  HANDLE err_;
};

Result<HANDLE> create_process(const std::wstring& app, std::wstring cmd, const std::filesystem::path& dir,
                              DWORD flags, const std::wstring* env, std::vector<HANDLE> inherit, HANDLE in,
                              HANDLE out, HANDLE err) {
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  std::vector<char> attr_buf;
  // Standard handles and the handle list are set only when handles are to be inherited; with an
  // empty list the child inherits nothing and gets no redirected standard handles.
  if (!inherit.empty()) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = in;
    si.StartupInfo.hStdOutput = out;
    si.StartupInfo.hStdError = err;
    SIZE_T size = 0;
    // This first call only reports the buffer size for a list of one attribute, so its result is
    // ignored.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attr_buf.resize(size);
    si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
      return win32::last_error("InitializeProcThreadAttributeList");
    }
    // The list limits inheritance to exactly these handles, even though bInheritHandles is TRUE
    // and this process may hold other inheritable handles.
    if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                   inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
      const DWORD e = GetLastError();
      DeleteProcThreadAttributeList(si.lpAttributeList);
      return win32::win32_error("", e);
    }
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  const std::wstring wdir = dir.wstring();
  const BOOL ok = CreateProcessW(app.empty() ? nullptr : app.c_str(), cmd.data(), nullptr, nullptr,
                                 inherit.empty() ? FALSE : TRUE, flags | (env ? CREATE_UNICODE_ENVIRONMENT : 0),
                                 env ? const_cast<wchar_t*>(env->c_str()) : nullptr,
                                 wdir.empty() ? nullptr : wdir.c_str(), &si.StartupInfo, &pi);
  const DWORD e = GetLastError();
  if (si.lpAttributeList != nullptr) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return win32::win32_error("", e);
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

}  // namespace

Result<std::unique_ptr<ChildProcess>> spawn_hidden(const ChildSpec& spec) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  // Standard input is the NUL device, opened inheritable through sa, so the child reads end of
  // file at once.
  UniqueHandle in(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
  if (!in.valid()) return win32::last_error("");
  HANDLE out_r = nullptr, out_w = nullptr, err_r = nullptr, err_w = nullptr;
  UniqueHandle out_write, err_write, log;
  if (spec.output == ChildSpec::Output::kPipes) {
    if (!CreatePipe(&out_r, &out_w, &sa, 0)) return win32::last_error("");
    out_write.reset(out_w);
    if (!CreatePipe(&err_r, &err_w, &sa, 0)) {
      const DWORD e = GetLastError();
      CloseHandle(out_r);
      return win32::win32_error("", e);
    }
    err_write.reset(err_w);
    // The read ends are made non-inheritable, so no child started later, with or without a handle
    // list, can hold them.
    SetHandleInformation(out_r, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_r, HANDLE_FLAG_INHERIT, 0);
  } else {
    log.reset(CreateFileW(spec.output_file.wstring().c_str(), FILE_APPEND_DATA,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr));
    // If the log file cannot be opened, output goes to NUL instead of failing the spawn.
    if (!log.valid()) {
      log.reset(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr));
    }
    out_w = err_w = log.get();
  }
  const std::wstring env = environment_block(spec.extra_env);
  std::vector<HANDLE> inherit{in.get(), out_w};
  // With a log file both streams share one handle, so it is listed only once.
  if (err_w != out_w) inherit.push_back(err_w);
  auto process = create_process(spec.program.wstring(), command_line(spec.program, spec.args), spec.working_dir,
                                CREATE_NO_WINDOW, &env, inherit, in.get(), out_w, err_w);
  if (!process.ok()) {
    // The write ends close through their UniqueHandle owners; only the raw read ends need closing
    // here.
    if (out_r) CloseHandle(out_r);
    if (err_r) CloseHandle(err_r);
    return std::move(process).error();
  }
  // The write ends held by out_write, err_write or log close when this returns, so only the child
  // keeps them and a reader sees end of stream once the child exits.
  return std::unique_ptr<ChildProcess>(std::make_unique<WinChild>(*process, out_r, err_r));
}

Status spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // An empty inherit list means nothing is inherited, a null environment gives the child this
  // process's environment, and the process handle is closed at once because nothing waits for it.
  auto process = create_process(program.wstring(), command_line(program, args), {}, 0, nullptr, {}, nullptr,
                                nullptr, nullptr);
  if (!process.ok()) return std::move(process).error();
  CloseHandle(*process);
  return ok_status();
}

}  // namespace lumo::platform
