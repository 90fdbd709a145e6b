// The cloud save's way to the platform and back: presign, PUT to object
// storage and register, with bounded retries, the reuse of an archive that
// was uploaded but not registered, and the settling of a forced register
// whose outcome is unknown; and the download with its size limit and its
// sha256 check.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "saves/record/metadata.h"
#include "saves/record/state.h"

namespace kiv {

// The server reports that the cloud save is no longer the one this computer
// last saw (409 "save_conflict").
inline const Error errSaveConflict = newError("save conflict");

inline constexpr int presignRounds = 2;
inline constexpr int registerAttempts = 3;
inline constexpr std::chrono::seconds registerBackoffUnit{1};
inline constexpr std::chrono::seconds pendingUploadLifetime{82800};
inline constexpr int64_t maxDownloadBytes = 68157440;

// The waits between register attempts; a real sleep unless a test replaces
// it. Nothing in the program reassigns it.
extern std::function<void(std::chrono::milliseconds)> registerSleeper;

struct uploadResult {
  std::optional<pendingUpload> uploaded;  // on success; on errSaveConflict at register too
  Error err;
};
// Presign, PUT and register the archive (its bytes and sha256) for slug.
// pending is reused without a presign or PUT when reusableFor holds.
uploadResult uploadSave(std::string_view slug, std::string_view token, std::string_view baseSHA, bool force,
                        const std::optional<pendingUpload>& pending, std::string_view archive,
                        std::string_view archiveSHA);

bool reusableFor(const std::optional<pendingUpload>& p, std::string_view archive, std::string_view archiveSHA,
                 const Time& now);

// PUT of bytes to the presigned url exactly as received, with only
// "Content-Type" of the program's own.
[[nodiscard]] Error putBytes(std::string_view url, std::string_view bytes, std::string_view contentType);

[[nodiscard]] Error registerSave(std::string_view slug, std::string_view token, const pendingUpload& p,
                                 std::string_view baseSHA, bool force);

// Settles a forced register whose answer was lost: the metadata tells
// whether the object became the cloud save.
[[nodiscard]] Result<std::optional<pendingUpload>> forcedOutcome(std::string_view slug, std::string_view token,
                                                                 const pendingUpload& p, const Error& registerErr);

// GET of the cloud save archive, at most maxDownloadBytes.
[[nodiscard]] Result<std::string> downloadSaveBlob(std::string_view slug, std::string_view token);
// The download, accepted only when its sha256 equals meta's.
[[nodiscard]] Result<std::string> fetchVerifiedBlob(std::string_view slug, std::string_view token,
                                                    const saveMetadata& meta);

}  // namespace kiv
