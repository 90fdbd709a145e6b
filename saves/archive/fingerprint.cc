#include "saves/archive/fingerprint.h"

#include <algorithm>

#include "base/format.h"
#include "base/sha256.h"

namespace kiv {

std::string contentFP(std::vector<namedHash> pairs) {
  if (pairs.empty()) return {};
  std::sort(pairs.begin(), pairs.end());
  Sha256 h;
  const std::string* prev = nullptr;
  for (const auto& [name, sha] : pairs) {
    if (prev && *prev == name) continue;
    h.update(name);
    h.update("\0", 1);
    h.update(sha);
    h.update("\n", 1);
    prev = &name;
  }
  return hexDigest(h.finish());
}

std::string sha256Bytes(std::string_view bytes) { return hexDigest(sha256(bytes)); }

Result<openedSaveFile> openSaveFile(std::string_view path) {
  // Looking first keeps a pipe or device from being opened at all (an open
  // of a FIFO would wait for a writer); the check of the open handle below
  // catches a swap in between.
  KIV_ASSIGN(platform::FileInfo before, platform::lstat(path));
  if (!before.isRegular()) return fail(errNotRegularFile);
  platform::OpenOptions opt;
  opt.noFollow = true;
  KIV_ASSIGN(platform::File f, platform::openFile(path, opt));
  KIV_ASSIGN(platform::FileInfo info, f.stat());
  if (!info.isRegular()) return fail(errNotRegularFile);
  return openedSaveFile{std::move(f), info};
}

Result<hashedFile> hashSaveFile(std::string_view path, int64_t limit, ByteWriter* extra) {
  KIV_ASSIGN(openedSaveFile o, openSaveFile(path));
  if (o.info.size > limit) {
    return fail(errorf("too large (%d bytes; the limit is %d)", o.info.size, limit));
  }
  Sha256 h;
  std::vector<char> buf(256 * 1024);
  int64_t total = 0;
  // One byte past the limit is enough to tell that the file grew.
  while (total <= limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), limit + 1 - total));
    KIV_ASSIGN(size_t n, o.file.read(std::span<char>(buf.data(), want)));
    if (n == 0) break;
    h.update(buf.data(), n);
    if (extra) {
      if (Error err = extra->write(reinterpret_cast<const uint8_t*>(buf.data()), n)) return fail(err);
    }
    total += static_cast<int64_t>(n);
  }
  if (total > limit) return fail(errorf("grew past %d bytes while being read", limit));
  return hashedFile{hexDigest(h.finish()), total};
}

}  // namespace kiv
