// The part of the API base URL that the download hints show.
#pragma once

#include <string>

#include "base/error.h"

namespace kiv {

// "scheme://host" of the endpoint base (KIV_API_BASE, else the local
// platform server), without any path of its own. Errors: the URL parser's.
Result<std::string> apiOrigin();

}  // namespace kiv
