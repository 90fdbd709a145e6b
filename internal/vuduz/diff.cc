#include "internal/vuduz/diff.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/format.h"
#include "internal/vuduz/pool.h"
#include "internal/vuduz/weak_index.h"

namespace kiv::vuduz {
namespace {

constexpr uint64_t kMod = 65521;
// Window starts per parallel task; large enough that the greedy walks of
// neighbouring chunks have long since agreed when the next chunk begins.
constexpr uint64_t kChunk = uint64_t{1} << 20;

// Runs the greedy walk over one target. The walk's decision at a position
// depends only on the bytes there, which is what lets chunks be walked
// independently and stitched afterwards.
class Walker {
 public:
  Walker(const Signature& sig, Bytes target)
      : sig_(sig), idx_(*sig.WeakIndex), t_(target.data()), len_(target.size()), n_(sig.BlockSize) {}

  // Window starts run over [0, windows()).
  uint64_t windows() const { return len_ >= n_ ? len_ - n_ + 1 : 0; }

  // Walks from pos while pos < hi, appending matches to out. Before each
  // decision, stop(pos) may end the walk early. Returns where the walk stood
  // when it ended (at or past hi, unless stopped).
  template <class Stop>
  uint64_t walk(uint64_t pos, uint64_t hi, std::vector<Match>& out, Stop stop) const {
    if (pos >= hi) return pos;
    // The sums are kept exact (unreduced; they fit in 64 bits for any block
    // size), so a roll is two additions with no reduction on the dependency
    // chain; only the checksum that is looked up is reduced.
    auto [s1, s2] = sums(pos);
    const WeakIndexTable::Filter filter = idx_.filter();
    const uint8_t* t = t_;
    const uint64_t n = n_;
    for (;;) {
      if (stop(pos)) return pos;
      uint32_t weak = static_cast<uint32_t>(s2 % kMod) << 16 | static_cast<uint32_t>(s1 % kMod);
      if (filter.mayContain(weak)) [[unlikely]] {
        if (uint64_t e = confirm(pos, weak); e != kNone) {
          out.push_back({pos, e});
          pos += n_;
          if (pos >= hi) return pos;
          std::tie(s1, s2) = sums(pos);
          continue;
        }
      }
      if (pos + 1 >= hi) return pos + 1;
      // Roll one byte: o leaves, i enters. hi never exceeds windows(), so
      // the entering byte exists.
      uint64_t o = t[pos], i = t[pos + n];
      s1 = s1 + i - o;
      s2 = s2 + s1 - 1 - n * o;
      ++pos;
    }
  }

 private:
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();

  // s1 = 1 + sum of the window, s2 = n + sum of (n - k) x byte k: Adler-32's
  // two sums before reduction.
  std::pair<uint64_t, uint64_t> sums(uint64_t pos) const {
    RawSums r = rawSums(Bytes(t_ + pos, n_));
    return {1 + r.a, n_ + r.b};
  }

  // The lowest block whose strong hash equals the window at pos, or kNone.
  uint64_t confirm(uint64_t pos, uint32_t weak) const {
    auto list = idx_.lookup(weak);
    if (list.empty()) return kNone;
    Digest d = sha256(t_ + pos, n_);
    for (uint64_t e : list) {
      if (sig_.Blocks[e].Strong == d) return e;
    }
    return kNone;
  }

  const Signature& sig_;
  const WeakIndexTable& idx_;
  const uint8_t* t_;
  uint64_t len_;
  uint64_t n_;
};

struct ChunkWalk {
  std::vector<Match> matches;
  uint64_t exit = 0;
};

}  // namespace

void ensureWeakIndex(Signature& sig) {
  if (!sig.WeakIndex) sig.WeakIndex = std::make_shared<const WeakIndexTable>(sig.Blocks);
}

std::vector<Match> findMatches(Signature& sig, Bytes target, int threads, uint64_t chunkWindows) {
  ensureWeakIndex(sig);
  Walker w(sig, target);
  const uint64_t total = w.windows(), n = sig.BlockSize;
  std::vector<Match> out;
  auto never = [](uint64_t) { return false; };
  const uint64_t chunk = chunkWindows ? std::max(chunkWindows, n) : std::max(kChunk, 4 * n);
  const uint64_t chunks = (total + chunk - 1) / chunk;
  if (threadCount(threads) == 1 || chunks <= 1) {
    w.walk(0, total, out, never);
    return out;
  }

  // Each chunk is walked as if the walk began at its first window.
  std::vector<ChunkWalk> walks(chunks);
  parallelFor(chunks, threads, [&](size_t c) {
    uint64_t lo = c * chunk, hi = std::min(total, lo + chunk);
    walks[c].exit = w.walk(lo, hi, walks[c].matches, never);
  });

  // Room for every match the chunks found (the stitching adds at most a
  // few), so the result is not copied as it grows.
  size_t found = 0;
  for (const ChunkWalk& cw : walks) found += cw.matches.size();
  out.reserve(found + 2 * chunks);

  // Stitch: the true walk enters chunk c at q. Once it stands on a position
  // the chunk's own walk also stood on, the two agree to the chunk's end.
  // Positions strictly inside a block the chunk's walk jumped over were not
  // visited; from there the true walk is redone until it lands on one.
  uint64_t q = 0;
  for (uint64_t c = 0; c < chunks; ++c) {
    uint64_t hi = std::min(total, c * chunk + chunk);
    const std::vector<Match>& m = walks[c].matches;
    size_t j = 0;  // first chunk match at or after the current position
    auto visited = [&](uint64_t pos) {
      while (j < m.size() && m[j].pos < pos) ++j;
      return j == 0 || m[j - 1].pos + n <= pos;
    };
    if (q < hi && !visited(q)) q = w.walk(q, hi, out, visited);
    if (q < hi) {
      out.insert(out.end(), m.begin() + static_cast<std::ptrdiff_t>(j), m.end());
      q = walks[c].exit;
    }
    std::vector<Match>().swap(walks[c].matches);  // done with it
  }
  return out;
}

Error writeOps(PatchWriter& pw, const Signature& sig, Bytes target, const std::vector<Match>& matches) {
  const uint64_t n = sig.BlockSize;
  const uint64_t lastBlock = sig.Blocks.empty() ? 0 : sig.Blocks.size() - 1;
  uint64_t cursor = 0;
  for (const Match& m : matches) {
    KIV_TRY(pw.Literal(target.subspan(cursor, m.pos - cursor)));
    uint64_t length = n;
    if (m.block == lastBlock && sig.FileSize % n != 0) length = sig.FileSize - m.block * n;
    KIV_TRY(pw.Copy(m.block * n, length));
    cursor = m.pos + n;
  }
  return pw.Literal(target.subspan(cursor));
}

Result<Digest> Diff(PatchWriter& pw, Signature* sig, Reader& target, DiffOptions opt) {
  if (!sig) return fail(newError("nil signature"));
  if (sig->BlockSize == 0) return fail(newError("signature has zero block size"));
  std::vector<uint8_t> owned;
  Bytes data;
  if (auto* mem = dynamic_cast<BytesReader*>(&target)) {
    data = mem->rest();
    mem->skip(data.size());
  } else {
    std::vector<uint8_t> buf(size_t{1} << 20);
    for (;;) {
      auto got = target.read(buf);
      if (!got) return fail(errorf("read target: %w", got.error()));
      if (*got == 0) break;
      owned.insert(owned.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    }
    data = owned;
  }
  ensureWeakIndex(*sig);

  // The target hash is one serial pass; it runs beside the match finding.
  Digest sum{};
  std::vector<Match> matches;
  int threads = threadCount(opt.threads);
  if (opt.targetHash) {
    sum = *opt.targetHash;
    matches = findMatches(*sig, data, threads);
  } else if (threads == 1) {
    sum = sha256(data.data(), data.size());
    matches = findMatches(*sig, data, 1);
  } else {
    parallelFor(2, 2, [&](size_t t) {
      if (t == 0) sum = sha256(data.data(), data.size());
      else matches = findMatches(*sig, data, threads - 1);
    });
  }
  if (Error err = writeOps(pw, *sig, data, matches)) return fail(err);
  return sum;
}

}  // namespace kiv::vuduz
