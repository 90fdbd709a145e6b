// Windows backend of platform/process.h: CreateProcessW with a command line
// quoted as the C runtime parses it back into arguments.
#include <windows.h>

#include <thread>

#include "base/format.h"
#include "platform/command_line.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/win32/win.h"

namespace kiv::platform {
namespace {

// A startError for a failure of CreateProcessW (or of what prepares it).
Error startFailed(const std::string& program, DWORD code) {
  bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND || code == ERROR_INVALID_NAME ||
                 code == ERROR_BAD_PATHNAME;
  return makeError<startError>(program, win::errorText(code),
                               missing ? StartFailure::notFound : StartFailure::notExecutable);
}

Result<std::wstring> commandLine(const std::string& program, const std::vector<std::string>& args) {
  // A NUL in any argument would cut the line there.
  std::optional<std::wstring> cmd = win::toWide(windowsCommandLine(program, args));
  if (!cmd) return fail(startFailed(program, ERROR_INVALID_PARAMETER));
  return *cmd;
}

// An inheritable handle on the null device.
win::Handle nullDevice(bool write) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return win::Handle(CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0,
                                 nullptr));
}

// Starts a child whose standard handles are in, out and err. Only those
// handles are inherited (an explicit handle list), so that the child holds
// no other file or lock of this process open.
Result<PROCESS_INFORMATION> spawn(const std::string& program, const std::vector<std::string>& args,
                                  const std::wstring* envBlock, HANDLE in, HANDLE out, HANDLE err,
                                  DWORD extraFlags) {
  KIV_ASSIGN(std::wstring cmd, commandLine(program, args));
  HANDLE list[3] = {in, out, err};
  DWORD count = (out == err) ? 2 : 3;
  if (in == out) count = 1;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string attrBuf(size, '\0');
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    return fail(startFailed(program, GetLastError()));
  }
  bool listed = UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list,
                                          count * sizeof(HANDLE), nullptr, nullptr);
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  if (listed) si.lpAttributeList = attrs;
  PROCESS_INFORMATION pi{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | extraFlags | (listed ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags,
                           envBlock ? const_cast<wchar_t*>(envBlock->c_str()) : nullptr, nullptr,
                           &si.StartupInfo, &pi);
  DWORD code = GetLastError();
  DeleteProcThreadAttributeList(attrs);
  if (!ok) return fail(startFailed(program, code));
  return pi;
}

// Ctrl-C and Ctrl-Break reach the attached child through the console it
// shares; this process waits for the child instead of ending. Called
// before the handlers registered earlier (the temporary-file cleanup).
BOOL WINAPI waitThroughControl(DWORD event) { return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT; }

// An inheritable copy of one of this process's standard handles, or none
// when it has none.
win::Handle inheritableStd(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  HANDLE dup = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) return {};
  return win::Handle(dup);
}

}  // namespace

Result<int> runAttached(const std::string& program, const std::vector<std::string>& args) {
  // Found the way kiv finds programs (PATH, PATHEXT) rather than the way
  // CreateProcessW would (its own folder and the current folder first).
  std::string path = findExecutable(program).value_or(program);
  win::Handle in = inheritableStd(STD_INPUT_HANDLE), out = inheritableStd(STD_OUTPUT_HANDLE),
              err = inheritableStd(STD_ERROR_HANDLE);
  SetConsoleCtrlHandler(waitThroughControl, TRUE);
  auto pi = spawn(path, args, nullptr, in.get(), out.get(), err.get(), 0);
  if (!pi) {
    SetConsoleCtrlHandler(waitThroughControl, FALSE);
    const startError* se = as<startError>(pi.error());
    return fail(se ? makeError<startError>(program, se->reason, se->why) : pi.error());
  }
  win::Handle process(pi->hProcess);
  CloseHandle(pi->hThread);
  in.reset(), out.reset(), err.reset();
  DWORD waited = WaitForSingleObject(process.get(), INFINITE);
  DWORD waitCode = GetLastError();
  SetConsoleCtrlHandler(waitThroughControl, FALSE);
  DWORD code = 0;
  if (waited != WAIT_OBJECT_0 || !GetExitCodeProcess(process.get(), &code)) {
    return fail(errorf("wait %s: %s", program, win::errorText(waited != WAIT_OBJECT_0 ? waitCode : GetLastError())));
  }
  return int(code);
}

// Tries each extension in one PATH folder before going on to the next folder, so the order of PATH
// counts for more than that of PATHEXT. The first match that exists and is not a folder is
// returned.
std::optional<std::string> findExecutable(const std::string& program) {
  auto isFile = [](const std::string& p) {
    std::optional<std::wstring> w = win::toWide(p);
    if (!w) return false;
    DWORD a = GetFileAttributesW(w->c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
  };
  std::vector<std::string> exts;
  // Without a separator find_last_of gives npos, and npos + 1 wraps to 0, so base is the whole
  // name. Taking only the last part keeps a dot in a folder name from counting as an extension
  // below.
  std::string base = program.substr(program.find_last_of("/\\") + 1);
  // A name with a dot is tried as written before any extension is added: "tool.exe" first, then
  // "tool.exe.COM" and so on. Plain "tool" is tried only with an extension.
  if (base.find('.') != std::string::npos) exts.push_back("");
  std::string pathext = getEnv("PATHEXT");
  if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
  // The last entry has no semicolon after it, so min puts its end at the end of the string. For
  // ".COM;.EXE" the entries run from 0 to 4 and from 5 to 9; start is then 10, past the size of 9,
  // and the loop ends.
  for (size_t start = 0; start <= pathext.size();) {
    size_t end = std::min(pathext.find(';', start), pathext.size());
    if (end > start) exts.push_back(pathext.substr(start, end - start));
    start = end + 1;
  }
  auto tryIn = [&](const std::string& stem) -> std::optional<std::string> {
    for (const auto& e : exts) {
      if (isFile(stem + e)) return stem + e;
    }
    return std::nullopt;
  };
  // A separator or a drive colon makes the name a path, so PATH is not searched for it.
  if (program.find_first_of("/\\:") != std::string::npos) return tryIn(program);
  std::string path = getEnv("PATH");
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find(';', start), path.size());
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') dir = dir.substr(1, dir.size() - 2);
    // An empty entry does not stand for the current folder here, and dir.back() below needs at
    // least one character.
    if (dir.empty()) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    if (auto found = tryIn(dir + program)) return found;
  }
  return std::nullopt;
}

Error startDetached(const std::string& program, const std::vector<std::string>& args) {
  win::Handle in = nullDevice(false), out = nullDevice(true);
  if (!in.valid() || !out.valid()) return startFailed(program, GetLastError());
  // Its own process group and no console, so that Ctrl+C in this console
  // does not reach the program it started.
  KIV_ASSIGN(PROCESS_INFORMATION pi, spawn(program, args, nullptr, in.get(), out.get(), out.get(),
                                           CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS));
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

Error openURL(const std::string& url) {
  // By its full path: a bare "rundll32" is searched for in the program's
  // folder and the current folder before the system folder, so a
  // rundll32.exe planted in the folder kiv runs in would run instead.
  std::wstring sys(MAX_PATH, L'\0');
  UINT n = GetSystemDirectoryW(sys.data(), UINT(sys.size()));
  if (n >= sys.size()) {
    sys.resize(n);
    n = GetSystemDirectoryW(sys.data(), UINT(sys.size()));
  }
  if (n == 0) return startFailed("rundll32", GetLastError());
  sys.resize(n);
  return startDetached(win::toUTF8(sys) + "\\rundll32.exe", {"url.dll,FileProtocolHandler", url});
}

Result<ProcessResult> runCaptured(const std::string& program, const std::vector<std::string>& args,
                                  const std::optional<std::vector<std::string>>& env,
                                  const std::string& input) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE pipes[6];  // in read/write, out read/write, err read/write
  for (int i = 0; i < 6; i += 2) {
    if (!CreatePipe(&pipes[i], &pipes[i + 1], &sa, 0)) {
      DWORD code = GetLastError();
      for (int j = 0; j < i; j++) CloseHandle(pipes[j]);
      return fail(startFailed(program, code));
    }
  }
  win::Handle inR(pipes[0]), inW(pipes[1]), outR(pipes[2]), outW(pipes[3]), errR(pipes[4]),
      errW(pipes[5]);
  // This side's ends stay out of the child.
  SetHandleInformation(inW.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(outR.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errR.get(), HANDLE_FLAG_INHERIT, 0);

  std::wstring block;
  if (env) {
    for (const auto& e : *env) {
      std::optional<std::wstring> w = win::toWide(e);
      if (!w) return fail(startFailed(program, ERROR_INVALID_PARAMETER));
      block += *w;
      block.push_back(L'\0');
    }
    if (env->empty()) block.push_back(L'\0');
  }
  KIV_ASSIGN(PROCESS_INFORMATION pi, spawn(program, args, env ? &block : nullptr, inR.get(),
                                           outW.get(), errW.get(), CREATE_NO_WINDOW));
  win::Handle process(pi.hProcess);
  CloseHandle(pi.hThread);
  inR.reset(), outW.reset(), errW.reset();

  ProcessResult res;
  auto drain = [](HANDLE h, std::string* into) {
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) into->append(buf, n);
  };
  std::thread outReader(drain, outR.get(), &res.out);
  std::thread errReader(drain, errR.get(), &res.err);
  for (size_t written = 0; written < input.size();) {
    DWORD n = 0;
    DWORD k = DWORD(std::min<size_t>(input.size() - written, 1 << 20));
    if (!WriteFile(inW.get(), input.data() + written, k, &n, nullptr)) break;  // child stopped reading
    written += n;
  }
  inW.reset();
  outReader.join();
  errReader.join();
  WaitForSingleObject(process.get(), INFINITE);
  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return fail(errorf("wait %s: %s", program, win::errorText(GetLastError())));
  }
  res.status = int(code);
  return res;
}

int64_t currentProcessID() { return int64_t(GetCurrentProcessId()); }

bool processExists(int64_t pid) {
  if (pid <= 0 || pid > int64_t(MAXDWORD)) return false;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, DWORD(pid));
  // A process that exists but can't be opened (another user's) is refused
  // access; an id that no process has is an invalid parameter.
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  DWORD code = 0;
  bool running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  return running;
}

}  // namespace kiv::platform
