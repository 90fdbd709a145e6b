// The one header that knows which OS this build targets. Shared code asks
// kWindows (or uses the nativepath alias) instead of testing macros itself.
#pragma once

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

}  // namespace kiv
