// The save archive side of bench/archive-vs-tar:
//   kiv-archive-bench gen DIR [MB]         2000 save-like files, about 200 MB
//                                          (or about MB in all)
//   kiv-archive-bench gen-small DIR        10 000 small files, about 40 MB
//   kiv-archive-bench pack DIR OUT         packSaves of every file below DIR,
//                                          the archive then written to OUT
//                                          (or, for OUT "-", only held in
//                                          memory, as a push holds it)
//   kiv-archive-bench unpack ARCHIVE DEST  unpackSaves into DEST
//   kiv-archive-bench fingerprint DIR      scanLocal of every file below DIR
//   kiv-archive-bench scan ARCHIVE DEST    the restore's scan alone (staged
//                                          as a restore stages), to tell it
//                                          from the durable writes
// Each command prints the seconds it took on its last line.
//
// The files are half compressible and half random, so their archive is far
// larger than the 64 MiB the server accepts; pack therefore runs with a
// larger allowance for the compressed bytes (the same code otherwise).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/mapped_file.h"
#include "saves/archive/pack.h"
#include "saves/archive/scan.h"
#include "saves/archive/unpack.h"

namespace {

namespace fs = std::filesystem;
using kiv::saveFile;

constexpr int kFiles = 2000;
constexpr int64_t kAllowance = int64_t(1) << 30;

// Save-like compressible content: records of names and counters, repeated
// with small changes, as games write them.
std::string compressible(std::mt19937_64& gen, size_t n) {
  std::string s;
  s.reserve(n + 64);
  const char* words[] = {"player", "health", "inventory", "quest", "position", "level", "gold", "flag"};
  while (s.size() < n) {
    s += words[gen() % 8];
    s += '=';
    s += std::to_string(gen() % 1000);
    s += ';';
  }
  s.resize(n);
  return s;
}

std::string random(std::mt19937_64& gen, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// count files, 100 to a folder, of min to min + spread bytes; every other
// one random, the rest compressible.
int gen(const std::string& dir, int count, size_t min, size_t spread) {
  std::mt19937_64 g(42);
  for (int i = 0; i < count; i++) {
    fs::path p = fs::path(dir) / ("slot" + std::to_string(i / 100)) / ("save" + std::to_string(i) + ".dat");
    fs::create_directories(p.parent_path());
    size_t n = min + g() % spread;
    std::string data = i % 2 ? random(g, n) : compressible(g, n);
    std::ofstream(p, std::ios::binary).write(data.data(), std::streamsize(data.size()));
  }
  return 0;
}

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

std::vector<saveFile> filesBelow(const std::string& dir) {
  std::vector<saveFile> files;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    // The path below dir by its text: fs::relative resolves both paths on
    // disk, which would cost more than packing a small file.
    std::string path = e.path().string();
    files.push_back({path, "XDG_DATA_HOME/bench/" + path.substr(dir.size() + (dir.ends_with('/') ? 0 : 1))});
  }
  std::sort(files.begin(), files.end(), [](const saveFile& a, const saveFile& b) { return a.name < b.name; });
  return files;
}

int fingerprint(const std::string& dir) {
  std::vector<saveFile> files = filesBelow(dir);
  auto t0 = std::chrono::steady_clock::now();
  auto scan = kiv::scanLocal(files);
  double secs = since(t0);
  if (!scan) {
    std::fprintf(stderr, "fingerprint: %s\n", scan.error().message().c_str());
    return 1;
  }
  std::printf("%zu files, fp %s\n%.3f\n", scan->count, scan->fp.c_str(), secs);
  return 0;
}

int pack(const std::string& dir, const std::string& out) {
  std::vector<saveFile> files = filesBelow(dir);
  auto t0 = std::chrono::steady_clock::now();
  auto packed = kiv::packSavesWithin(files, kAllowance);
  double secs = since(t0);
  if (!packed) {
    std::fprintf(stderr, "pack: %s\n", packed.error().message().c_str());
    return 1;
  }
  if (out != "-")
    std::ofstream(out, std::ios::binary)
        .write(reinterpret_cast<const char*>(packed->archive.data()), std::streamsize(packed->archive.size()));
  std::printf("%zu files, %zu bytes, fp %s\n%.3f\n", packed->count, packed->archive.size(), packed->fp.c_str(), secs);
  return 0;
}

// The archive at path, mapped: the restore holds a downloaded archive in
// memory, and a mapping puts a file there without copying it (tar reads it
// as it goes). False, said on standard error, when it can't be read.
bool mapArchive(const std::string& path, kiv::platform::MappedFile& archive) {
  auto mapped = kiv::platform::mapFile(path);
  if (!mapped) {
    std::fprintf(stderr, "read %s: %s\n", path.c_str(), mapped.error().message().c_str());
    return false;
  }
  archive = std::move(*mapped);
  return true;
}

// Restores put the bench folder below dest.
kiv::saveContext restoreContext(const std::string& dest) {
  return kiv::saveContext{"linux", {{"XDG_DATA_HOME", dest}}, kiv::pathFlavour::posix};
}
kiv::savePathDecls restoreDecls() { return {{"linux", {"{XDG_DATA_HOME}/bench/**"}}}; }

int unpack(const std::string& archive, const std::string& dest) {
  kiv::platform::MappedFile mapped;
  if (!mapArchive(archive, mapped)) return 1;
  std::span<const uint8_t> bytes = mapped.bytes();
  const kiv::saveContext ctx = restoreContext(dest);
  kiv::restoreSummary sum;
  auto t0 = std::chrono::steady_clock::now();
  kiv::Error err = kiv::unpackSavesWith(bytes, ctx, restoreDecls(), {}, {}, sum);
  double secs = since(t0);
  if (err) {
    std::fprintf(stderr, "unpack: %s\n", err.message().c_str());
    return 1;
  }
  std::printf("%lld files restored, fp %s\n%.3f\n", static_cast<long long>(sum.restored), sum.fp.c_str(), secs);
  return 0;
}

int scan(const std::string& archive, const std::string& dest) {
  kiv::platform::MappedFile mapped;
  if (!mapArchive(archive, mapped)) return 1;
  std::span<const uint8_t> bytes = mapped.bytes();
  const kiv::saveContext ctx = restoreContext(dest);
  auto t0 = std::chrono::steady_clock::now();
  auto s = kiv::scanArchiveWith(bytes, ctx, restoreDecls(), true, {});
  double secs = since(t0);
  if (!s) {
    std::fprintf(stderr, "scan: %s\n", s.error().message().c_str());
    return 1;
  }
  std::printf("%zu files planned\n%.3f\n", s->planned.size(), secs);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 2 && a[0] == "gen") return gen(a[1], kFiles, 50000, 100000);  // 100 kB on average
  if (a.size() == 3 && a[0] == "gen") {
    size_t mb = std::stoul(a[2]);  // the same files scaled to about mb MB
    return gen(a[1], kFiles, 50000 * mb / 200, std::max<size_t>(1, 100000 * mb / 200));
  }
  if (a.size() == 2 && a[0] == "gen-small") return gen(a[1], 10000, 1000, 6000);  // 4 kB on average
  if (a.size() == 3 && a[0] == "pack") return pack(a[1], a[2]);
  if (a.size() == 3 && a[0] == "unpack") return unpack(a[1], a[2]);
  if (a.size() == 3 && a[0] == "scan") return scan(a[1], a[2]);
  if (a.size() == 2 && a[0] == "fingerprint") return fingerprint(a[1]);
  std::fprintf(stderr, "usage: kiv-archive-bench gen DIR [MB] | gen-small DIR | pack DIR OUT | unpack ARCHIVE DEST | scan ARCHIVE DEST | fingerprint DIR\n");
  return 2;
}
