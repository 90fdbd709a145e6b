/*
 * Gives a test its own folder and simple file helpers. TempDir creates the folder, and its
 * destructor passes the path to removeAll, which empties folders from the bottom up because
 * removeDir comes last at each level.
 */
#include "localfs/testing/tempdir.h"

#include <cstdio>
#include <cstdlib>

#include "base/path.h"
#include "platform/fs.h"

namespace kiv::localfs::testing {

TempDir::TempDir() {
  auto dir = platform::makeTempDir("", "kiv-localfs-test-");
  if (!dir) {
    std::fprintf(stderr, "temporary folder: %s\n", dir.error().message().c_str());
    std::abort();
  }
  path_ = *dir;
}

TempDir::~TempDir() { removeAll(path_).ignore(); }

std::string TempDir::join(std::string_view name) const { return nativepath::join(path_, name); }

Error removeAll(std::string_view path) {
  auto fi = platform::lstat(path);
  // A path that is already gone counts as removed, so callers need not check first.
  if (!fi) return platform::isNotExist(fi.error()) ? Error() : fi.error();
  if (!fi->isDir()) return platform::removeFile(path);
  // Read-only folders inside would refuse the removal of their entries.
  platform::chmod(path, 0700).ignore();
  KIV_ASSIGN(auto entries, platform::readDir(path));
  for (const auto& e : entries) KIV_TRY(removeAll(nativepath::join(path, e.name)));
  return platform::removeDir(path);
}

Result<std::string> readFile(std::string_view path) {
  KIV_ASSIGN(platform::File f, platform::openFile(path, {}));
  std::string out;
  char buf[65536];
  for (;;) {
    KIV_ASSIGN(size_t n, f.read(buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Error writeFile(std::string_view path, std::string_view data, uint32_t perm) {
  // createNew refuses an existing file, so the old one goes first. The error is ignored because
  // the file is often missing; if an old file stays, the open below reports it.
  platform::removeFile(path).ignore();
  KIV_ASSIGN(platform::File f, platform::openFile(path, platform::OpenOptions{
                                                          platform::Access::readWrite,
                                                          platform::Disposition::createNew, perm}));
  KIV_TRY(f.write(data));
  // The creation mode passed the umask; the fixture wants the exact bits.
  KIV_TRY(f.chmod(perm));
  // Returning the result of close lets an error that appears only then reach the caller.
  return f.close();
}

}  // namespace kiv::localfs::testing
