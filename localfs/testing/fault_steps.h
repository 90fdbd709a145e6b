// Faults at every step, counted process-wide: runs a program with the
// fault library preloaded (fault_inject.cc), which counts its file-system
// calls across all threads and kills it, or fails the call with an errno,
// at the Nth. A matrix is complete (every N that an uninterrupted run
// reaches) and its runs are spread over threads, each with state of its
// own. Linux only; the library's path is the KIV_FAULT_LIB definition that
// the test's CMake file gives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "localfs/testing/tempdir.h"
#include "platform/cpu.h"
#include "platform/env.h"

namespace kiv::localfs::testing {

// One faulted (or counting) run.
struct Fault {
  std::string calls;             // the kinds counted ("" for all); see fault_inject.cc
  long at = 0;                   // the call acted on, from 1; 0 counts only
  std::string action = "kill";   // or "EIO", "ENOSPC", "EXDEV", "EACCES", "EMFILE"
  std::string countFile;         // receives the count at a normal exit, when set
  std::string name() const {
    return sprintf("%s at call %d of %s", action, at, calls.empty() ? "all kinds" : calls);
  }
};

// A prefix for a command ("env" and its variables) that runs it under f.
// An instrumented build gets this process's sanitizer options with the
// check that its runtime is loaded first turned off (the library is).
inline std::vector<std::string> faultPrefix(const Fault& f) {
#ifdef KIV_FAULT_LIB
  const std::string lib = KIV_FAULT_LIB;
#else
  const std::string lib;
  ADD_FAILURE() << "built without KIV_FAULT_LIB";
#endif
  std::string asan = platform::getEnv("ASAN_OPTIONS");
  std::vector<std::string> out = {"env", "LD_PRELOAD=" + lib, sprintf("KIV_FAULT_AT=%d", f.at),
                                  "KIV_FAULT_ACTION=" + f.action,
                                  "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"};
  if (!f.calls.empty()) out.push_back("KIV_FAULT_CALLS=" + f.calls);
  if (!f.countFile.empty()) out.push_back("KIV_FAULT_COUNT=" + f.countFile);
  return out;
}

// The count that a counting run left in file, or -1.
inline long countIn(const std::string& file) {
  auto text = readFile(file);
  if (!text || text->empty()) return -1;
  return std::stol(*text);
}

// How many threads a matrix uses: twice the usable processors (a run spends
// much of its time waiting for the disk), at most 8.
inline int matrixWorkers() { return std::clamp(2 * platform::usableThreads(), 2, 8); }

// Calls step(worker, n) for every n in 1..total, spread over workers
// threads: worker w takes the next n not yet taken. A worker's state (its
// folders, its copy of the start) is its own; gtest's assertions may be
// used in step (a fatal one ends only that step).
inline void forEveryStep(long total, int workers, const std::function<void(int worker, long n)>& step) {
  std::atomic<long> next{1};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; w++) {
    threads.emplace_back([&, w] {
      for (long n; (n = next.fetch_add(1)) <= total;) step(w, n);
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace kiv::localfs::testing
