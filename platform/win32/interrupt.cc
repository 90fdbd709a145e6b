// Windows backend of platform/interrupt.h: a console control handler.
//
// Windows calls the handler on a thread of its own for Ctrl-C, Ctrl-Break
// and the console being closed; returning FALSE hands the event on to the
// default handler, which ends the process with the status those events
// give. Files are opened with FILE_SHARE_DELETE (platform/win32/fs.cc), so
// a temporary file still open for writing can be deleted: it goes when its
// last handle closes, at the exit that follows. The slots work as in the
// POSIX backend: claimed by the handler before it reads a path, never
// handed out again once claimed.
//
// A mapped file cannot be truncated on Windows (the system refuses while a
// view exists), so there is no fault to watch for.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/interrupt.h"
#include "platform/win32/win.h"

namespace kiv::platform {
namespace {

enum SlotState : int { kFree, kWriting, kReady, kClaimed };

constexpr size_t kPathMax = 32768;
constexpr int kTempSlots = 64;

struct TempSlot {
  std::atomic<int> state{kFree};
  wchar_t path[kPathMax];
};

TempSlot gTemps[kTempSlots];

BOOL WINAPI onControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      for (auto& s : gTemps) {
        int expected = kReady;
        if (s.state.compare_exchange_strong(expected, kClaimed)) DeleteFileW(s.path);
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

int registerTempFile(std::string_view path) {
  static std::once_flag once;
  std::call_once(once, [] { SetConsoleCtrlHandler(onControl, TRUE); });
  auto wide = win::sysPath("delete", path);
  if (!wide || wide->size() >= kPathMax) return -1;
  for (int i = 0; i < kTempSlots; i++) {
    int expected = kFree;
    if (!gTemps[i].state.compare_exchange_strong(expected, kWriting)) continue;
    std::memcpy(gTemps[i].path, wide->c_str(), (wide->size() + 1) * sizeof(wchar_t));
    gTemps[i].state.store(kReady, std::memory_order_release);
    return i;
  }
  return -1;
}

void unregisterTempFile(int slot) {
  if (slot < 0 || slot >= kTempSlots) return;
  int expected = kReady;
  gTemps[slot].state.compare_exchange_strong(expected, kFree);
}

}  // namespace kiv::platform
