// The JSON reader over arbitrary text, and the writers over what it
// accepts: every accepted value, written compact or indented, with or
// without HTML escapes, must read back as the same value, and writing that
// again must give the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

namespace {

void roundTrip(const kiv::Json& v, bool indent, bool escapeHTML) {
  std::string text = indent ? kiv::encodeIndent(v, escapeHTML) : kiv::encodeCompact(v, escapeHTML);
  auto back = kiv::parseJson(text);
  if (!back) std::abort();
  if (*back != v) std::abort();
  std::string again = indent ? kiv::encodeIndent(*back, escapeHTML) : kiv::encodeCompact(*back, escapeHTML);
  if (again != text) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = kiv::parseJson(text);
  if (!v) {
    if (v.error().message().empty()) std::abort();
    return 0;
  }
  for (bool indent : {false, true}) {
    for (bool escapeHTML : {false, true}) roundTrip(*v, indent, escapeHTML);
  }
  // The lenient field lookup and the typed readers take any member name.
  if (v->is_object()) {
    for (auto it = v->begin(); it != v->end(); ++it) {
      if (kiv::jsonField(*v, it.key()) != &it.value()) std::abort();
      std::string s;
      bool b;
      int64_t n;
      kiv::Time t;
      (void)kiv::readString(*v, it.key(), s);
      (void)kiv::readBool(*v, it.key(), b);
      (void)kiv::readInt(*v, it.key(), n);
      (void)kiv::readTime(*v, it.key(), t);
    }
  }
  return 0;
}
