// POSIX backend of platform/interrupt.h and of the mapping watch
// (platform/posix/mapping_watch.h).
//
// The handlers run on whichever thread the signal reaches, at any moment,
// so everything they touch is a fixed table of slots whose state is an
// atomic integer: a slot is filled while "writing" and published as
// "ready"; the handler claims a ready slot before it reads the path, and a
// claimed slot is never handed out again (the process is ending), so no
// path is overwritten under the handler's feet. Only async-signal-safe
// calls are made: unlink, write, raise, _exit.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/interrupt.h"
#include "platform/posix/mapping_watch.h"

namespace kiv::platform {
namespace {

enum SlotState : int { kFree, kWriting, kReady, kClaimed };

constexpr size_t kPathMax = 4096;
constexpr int kTempSlots = 64;
constexpr int kMapSlots = 64;

struct TempSlot {
  std::atomic<int> state{kFree};
  char path[kPathMax];
};

struct MapSlot {
  std::atomic<int> state{kFree};
  const char* begin = nullptr;
  const char* end = nullptr;
  size_t pathLen = 0;
  char path[kPathMax];
};

TempSlot gTemps[kTempSlots];
MapSlot gMaps[kMapSlots];

// Takes a free slot and copies path into it (NUL-terminated); -1 when none
// is free or path does not fit.
template <class Slot, size_t N>
int take(Slot (&slots)[N], std::string_view path) {
  if (path.size() >= kPathMax || path.find('\0') != std::string_view::npos) return -1;
  for (size_t i = 0; i < N; i++) {
    int expected = kFree;
    if (!slots[i].state.compare_exchange_strong(expected, kWriting, std::memory_order_acquire)) continue;
    std::memcpy(slots[i].path, path.data(), path.size());
    slots[i].path[path.size()] = '\0';
    return int(i);
  }
  return -1;
}

// Gives a slot back unless the handler claimed it meanwhile.
template <class Slot, size_t N>
void give(Slot (&slots)[N], int slot) {
  if (slot < 0 || slot >= int(N)) return;
  int expected = kReady;
  slots[slot].state.compare_exchange_strong(expected, kFree, std::memory_order_release);
}

void removeTemps() {
  for (auto& s : gTemps) {
    int expected = kReady;
    if (s.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) ::unlink(s.path);
  }
}

void writeAll(const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(2, p, n);
    if (w <= 0) return;
    p += w;
    n -= size_t(w);
  }
}

void onInterrupt(int sig) {
  removeTemps();
  // SA_RESETHAND put the default action back, and SA_NODEFER leaves the
  // signal unblocked: raising it again ends the process the way it would
  // have ended without this handler.
  ::raise(sig);
}

void onBusError(int sig, siginfo_t* info, void*) {
  const char* at = static_cast<const char*>(info->si_addr);
  for (auto& m : gMaps) {
    if (m.state.load(std::memory_order_acquire) != kReady || at < m.begin || at >= m.end) continue;
    // Several threads may fault on the same cut file at once: the first
    // reports and ends the process, the others wait for that end, so the
    // line is printed once.
    static std::atomic<bool> reporting{false};
    if (reporting.exchange(true, std::memory_order_acq_rel)) {
      for (;;) ::pause();
    }
    // Standard output may hold a partial line of progress; start afresh.
    static const char kPrefix[] = "error: read ";
    static const char kSuffix[] = ": file changed while it was read\n";
    writeAll(kPrefix, sizeof kPrefix - 1);
    writeAll(m.path, m.pathLen);
    writeAll(kSuffix, sizeof kSuffix - 1);
    removeTemps();
    ::_exit(1);
  }
  // Not a mapping of ours: the default action, once the faulting
  // instruction runs again.
  ::signal(sig, SIG_DFL);
}

void installHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction sa {};
    sa.sa_handler = onInterrupt;
    sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    // While one signal's files are removed, the others wait.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&sa.sa_mask, s);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
      struct sigaction old {};
      if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      ::sigaction(s, &sa, nullptr);
    }
    struct sigaction bus {};
    bus.sa_sigaction = onBusError;
    bus.sa_flags = SA_SIGINFO;
    sigfillset(&bus.sa_mask);
    ::sigaction(SIGBUS, &bus, nullptr);
  });
}

}  // namespace

int registerTempFile(std::string_view path) {
  installHandlers();
  int slot = take(gTemps, path);
  if (slot >= 0) gTemps[slot].state.store(kReady, std::memory_order_release);
  return slot;
}

void unregisterTempFile(int slot) { give(gTemps, slot); }

namespace posix {

int watchMapping(const void* addr, size_t len, std::string_view path) {
  installHandlers();
  int slot = take(gMaps, path);
  if (slot < 0) return -1;
  MapSlot& m = gMaps[slot];
  m.begin = static_cast<const char*>(addr);
  m.end = m.begin + len;
  m.pathLen = path.size();
  m.state.store(kReady, std::memory_order_release);
  return slot;
}

void unwatchMapping(int slot) { give(gMaps, slot); }

}  // namespace posix
}  // namespace kiv::platform
