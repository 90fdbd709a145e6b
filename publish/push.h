// kiv push: publishes one build file of an app. Finds or creates the app
// version (by semver and channel), has the platform presign an upload,
// streams the file to storage while hashing it in the same pass, and
// registers the build with its key, size, SHA-256 and target.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace kiv {

// The push command, given the arguments after "push". A flag error ends
// the process with status 2 (a help request with 0) after printing the
// usage; every other failure is returned.
Error cmdPush(const std::vector<std::string>& args);

// The flags of push, for completion scripts.
std::vector<flagInfo> pushFlags();

}  // namespace kiv
