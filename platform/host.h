// Facts about the host the program runs on that tests need to know.
#pragma once

namespace kiv::platform {

// True when this Windows build runs under Wine rather than on Windows
// (ntdll exports wine_get_version). Tests use it to skip only those
// assertions that depend on a known difference of Wine, saying which;
// false on every other host.
bool runningUnderWine();

}  // namespace kiv::platform
