// The delta commands: sign, verify, patch and apply. Each takes the
// arguments that follow its name, parses its own flags (return mode: flag
// problems come back as the error), prints its results on standard output
// and returns an error value for the dispatcher to report.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"

namespace kiv {

// kiv sign [flags] FILE: writes FILE.dezivi (or -o).
Error cmdSign(const std::vector<std::string>& args);
// kiv verify SIG FILE: checks FILE's size and SHA-256 against SIG.
Error cmdVerify(const std::vector<std::string>& args);
// kiv patch [flags] SOURCE TARGET: writes TARGET.zazezadi (or -o).
Error cmdPatch(const std::vector<std::string>& args);
// kiv apply [flags] SOURCE PATCH: rebuilds the target; the output file
// appears only once the result has been verified.
Error cmdApply(const std::vector<std::string>& args);

// The flags of sign, patch and apply, for completion scripts (verify has
// none).
std::vector<flagInfo> signFlags();
std::vector<flagInfo> patchFlags();
std::vector<flagInfo> applyFlags();

// The local mode of patch.
Error patchLocalMode(const std::string& source, const std::string& target, const std::string& out,
                     const std::string& sigPath, int64_t blockSize);

}  // namespace kiv
