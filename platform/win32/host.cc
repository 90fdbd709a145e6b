// Windows backend of platform/host.h.
#include <windows.h>

#include "platform/host.h"

namespace kiv::platform {

bool runningUnderWine() {
  static const bool wine = [] {
    // Wine's ntdll.dll exports this function and that of Windows does not. The lookup runs once
    // and its answer is kept.
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
  }();
  return wine;
}

}  // namespace kiv::platform
