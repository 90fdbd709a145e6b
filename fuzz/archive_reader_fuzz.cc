// The save archive reader over arbitrary bytes: the gunzip layer on its own,
// and the tar member loop over the bytes taken as an already decompressed
// stream (so that the fuzzer reaches the header checks directly). Neither
// may crash, hang or allocate without bound, whatever the input.
#include <cstddef>
#include <cstdint>
#include <span>

#include "saves/archive/gzip.h"
#include "saves/archive/tar_reader.h"

namespace {

void drainGzip(std::span<const uint8_t> data) {
  auto gz = kiv::GunzipReader::open(data);
  if (!gz) return;
  uint8_t buf[4096];
  // A small budget keeps a decompression bomb from running long.
  kiv::budgetReader budget(**gz, 16 << 20);
  for (;;) {
    auto n = budget.read(buf);
    if (!n || *n == 0) return;
  }
}

void readMembers(std::span<const uint8_t> data) {
  kiv::SpanReader raw(data);
  kiv::budgetReader budget(raw, kiv::expandBudget);
  kiv::rawTar tar(budget);
  kiv::memberReader members(tar);
  kiv::DiscardWriter discard;
  for (;;) {
    auto h = members.next();
    if (!h) return;
    if (tar.copyBody(discard, h->size)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  drainGzip(in);
  readMembers(in);
  return 0;
}
