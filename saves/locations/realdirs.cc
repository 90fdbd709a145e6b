/*
 * Follows a list of folder names down from a base, checking each step before taking the next. Both
 * public walks resolve the base first and share one descent, which differs only in whether a
 * missing part is created or ends the walk with an empty path.
 */
#include "saves/locations/realdirs.h"

#include "base/format.h"
#include "localfs/durable.h"
#include "platform/fs.h"
#include "saves/locations/paths.h"

namespace kiv {
namespace {

Error notRealDir(std::string_view path) { return errorf("refusing to use %s: %w", path, localfs::errNotRealDir); }

// The base resolved through links and made absolute.
Result<std::string> resolvedBase(std::string_view base) {
  KIV_ASSIGN(std::string real, platform::realPath(base));
  return platform::absPath(real);
}

// Descends from dir through parts. create: missing parts are made; else a
// missing part ends the walk with "".
Result<std::string> descend(std::string dir, const std::vector<std::string>& parts, bool create) {
  for (const auto& part : parts) {
    std::string next = joinOn(nativeFlavour, dir, part);
    // lstat reports a link as the link itself, so a link to a folder fails the isDir test below
    // instead of being followed.
    auto info = platform::lstat(next);
    if (!info && platform::isNotExist(info.error())) {
      if (!create) return std::string();
      Error err = platform::mkdir(next, 0755);
      if (err && !platform::isExist(err)) return fail(err);
      // Whatever appeared in the meantime may be a file or a link, so it is looked at again and
      // must pass the same test.
      if (err) info = platform::lstat(next);  // made meanwhile by someone else
      else info = platform::FileInfo{.type = platform::FileType::directory};
    }
    if (!info) return fail(info.error());
    if (!info->isDir()) return fail(notRealDir(next));
    dir = std::move(next);
  }
  return dir;
}

}  // namespace

std::string realRootOr(std::string_view path) {
  auto real = resolvedBase(path);
  return real ? *real : std::string(path);
}

Result<std::string> existingRealDirs(std::string_view base, const std::vector<std::string>& parts) {
  auto real = platform::realPath(base);
  if (!real) {
    // Only a missing base becomes the empty result; a failure such as denied access stays an
    // error.
    if (platform::isNotExist(real.error())) return std::string();
    return fail(real.error());
  }
  KIV_ASSIGN(std::string dir, platform::absPath(*real));
  return descend(std::move(dir), parts, false);
}

Result<std::string> ensureRealDirs(std::string_view base, const std::vector<std::string>& parts) {
  KIV_ASSIGN(std::string dir, resolvedBase(base));
  return descend(std::move(dir), parts, true);
}

}  // namespace kiv
