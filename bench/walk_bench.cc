// Times collectFiles over one folder: walk_bench <folder> [runs] [os].
// The folder's parent is the HOME root and the declaration is
// {HOME}/<folder name>/**, so every file below the folder is collected.
// Prints the file count and the best and median wall time of the runs
// (each run has its own listing cache, as a command has).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/path.h"
#include "platform/fs.h"
#include "saves/locations/collect.h"

int main(int argc, char** argv) {
  using namespace kiv;
  if (argc < 2) {
    std::fprintf(stderr, "usage: walk_bench <folder> [runs] [windows|linux]\n");
    return 2;
  }
  auto real = platform::realPath(argv[1]);
  if (!real) {
    std::fprintf(stderr, "walk_bench: %s\n", real.error().message().c_str());
    return 1;
  }
  int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::string os = argc > 3 ? argv[3] : std::string(nativeOSKey);
  saveContext ctx{os, {{"HOME", nativepath::dir(*real)}}};
  savePathDecls decls = {{os, {"{HOME}/" + nativepath::base(*real) + "/**"}}};

  std::vector<double> ms;
  size_t files = 0;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto got = collectFiles(decls, ctx);
    auto end = std::chrono::steady_clock::now();
    if (!got) {
      std::fprintf(stderr, "walk_bench: %s\n", got.error().message().c_str());
      return 1;
    }
    files = got->size();
    ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("files %zu best_ms %.2f median_ms %.2f\n", files, ms.front(), ms[ms.size() / 2]);
  return 0;
}
