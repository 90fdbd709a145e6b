// The one header that knows which OS this build targets. Shared code asks
// kWindows (or uses the nativepath alias) instead of testing macros itself.
#pragma once

#include <string_view>

namespace kiv {
namespace winpath {}
namespace posixpath {}

#ifdef _WIN32
inline constexpr bool kWindows = true;
namespace nativepath = winpath;
#else
inline constexpr bool kWindows = false;
namespace nativepath = posixpath;
#endif

// The OS key of this build's native save context ("windows" or "linux"):
// the save path declarations it acts on and the OS its messages name.
inline constexpr std::string_view nativeOSKey = kWindows ? "windows" : "linux";

}  // namespace kiv
