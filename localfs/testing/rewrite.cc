/*
 * Makes and recognises numbered file contents: versionOf reads N from the first line, then
 * rebuilds version N to compare every byte, and nextVersion steps on from there.
 */
#include "localfs/testing/rewrite.h"

#include "base/format.h"
#include "localfs/testing/tempdir.h"
#include "platform/fs.h"

namespace kiv::localfs::testing {

std::string versionContent(long n) {
  std::string out = "v" + std::to_string(n) + "\n";
  // Between 4 KiB and about 200 KiB, so that a write takes several calls.
  size_t len = 4096 + size_t(n % 50) * 4096;
  out.reserve(out.size() + len);
  // The first letter moves by 7 per version, so neighbouring versions differ throughout: version 1
  // starts at 'h', version 2 at 'o'.
  for (size_t i = 0; i < len; i++) out.push_back(char('a' + (size_t(n) * 7 + i) % 26));
  return out;
}

long versionOf(std::string_view data) {
  if (!data.starts_with("v")) return -1;
  size_t nl = data.find('\n');
  if (nl == std::string_view::npos || nl == 1 || nl > 12) return -1;
  long n = 0;
  for (char c : data.substr(1, nl - 1)) {
    if (c < '0' || c > '9') return -1;
    n = n * 10 + (c - '0');
  }
  // The comparison also refuses leading zeros: "v01" parses as 1, but version 1 begins "v1".
  return data == versionContent(n) ? n : -1;
}

Result<std::string> nextVersion(std::string_view path) {
  auto data = readFile(path);
  if (!data) {
    if (platform::isNotExist(data.error())) return versionContent(1);
    return fail(data.error());
  }
  long n = versionOf(*data);
  if (n < 0) return fail(errorf("%s holds no complete version", path));
  return versionContent(n + 1);
}

}  // namespace kiv::localfs::testing
