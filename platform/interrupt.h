// Temporary files that an interrupted run must not leave behind.
//
// While a temporary file is being written it is registered here. When the
// process is ended from outside (SIGINT, SIGTERM or SIGHUP on POSIX;
// Ctrl-C, Ctrl-Break or the console closing on Windows), every registered
// file is removed first, and the process then ends as that signal ends it
// (a POSIX shell sees 130, 143 or 129). A signal that was ignored when the
// first file was registered (nohup, a background job) stays ignored.
//
// The same files are removed when a mapped input file shrinks while it is
// read (POSIX; see platform/mapped_file.h).
//
// Registration is cheap and takes no lock that the signal could find held.
// A fixed number of files can be registered at once; beyond that (or for a
// path too long for a slot) a file is simply not registered, and may be
// left behind as it would have been without this.
#pragma once

#include <string_view>
#include <utility>

namespace kiv::platform {

// Registers path for removal; the slot to give back, or -1.
int registerTempFile(std::string_view path);
// Ends a registration (slot -1 does nothing). Call it once the file has
// been renamed into place or removed.
void unregisterTempFile(int slot);

// A registration for the lifetime of the object.
class RemoveOnInterrupt {
 public:
  RemoveOnInterrupt() = default;
  explicit RemoveOnInterrupt(std::string_view path) : slot_(registerTempFile(path)) {}
  RemoveOnInterrupt(RemoveOnInterrupt&& o) noexcept : slot_(std::exchange(o.slot_, -1)) {}
  RemoveOnInterrupt& operator=(RemoveOnInterrupt&& o) noexcept {
    if (this != &o) {
      release();
      slot_ = std::exchange(o.slot_, -1);
    }
    return *this;
  }
  RemoveOnInterrupt(const RemoveOnInterrupt&) = delete;
  RemoveOnInterrupt& operator=(const RemoveOnInterrupt&) = delete;
  ~RemoveOnInterrupt() { release(); }

  // Ends the registration now.
  void release() { unregisterTempFile(std::exchange(slot_, -1)); }

 private:
  int slot_ = -1;
};

}  // namespace kiv::platform
