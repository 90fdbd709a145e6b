// The error envelope of an unsuccessful API call, from any status and any
// body: the error is always an apiErr carrying the status, its message is
// never empty for a non-empty body, and the client-update test agrees with
// the status.
// Input: two bytes of status (big-endian), then the body.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cmd/kiv/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int status = (data[0] << 8) | data[1];
  std::string_view body(reinterpret_cast<const char*>(data + 2), size - 2);
  kiv::Error err = kiv::apiErrFrom(status, body);
  if (!err) std::abort();
  const kiv::apiErr* a = kiv::as<kiv::apiErr>(err);
  if (!a || a->Status != status) std::abort();
  if (!body.empty() && a->Msg.empty()) std::abort();
  if (a->Details && !a->Details->is_object()) std::abort();
  if (err.message().empty()) std::abort();
  if (kiv::isClientUpdate(err) != (status == 426)) std::abort();
  return 0;
}
