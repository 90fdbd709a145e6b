// Commands that later work builds. Each answers that it is not available
// yet, as an ordinary command error.
#include "base/format.h"
#include "cmd/kiv/commands.h"

namespace kiv {
namespace {

Error notYet(std::string_view what) { return errorf("%s: not available in this build yet", what); }

}  // namespace

Error savesPush(const Args&) { return notYet("saves push"); }
Error savesPull(const Args&) { return notYet("saves pull"); }

}  // namespace kiv
