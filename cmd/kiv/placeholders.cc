// Commands that later work builds. Each answers that it is not available
// yet, as an ordinary command error.
#include "base/format.h"
#include "cmd/kiv/commands.h"

namespace kiv {
namespace {

Error notYet(std::string_view what) { return errorf("%s: not available in this build yet", what); }

}  // namespace

Error cmdPush(const Args&) { return notYet("push"); }
Error cmdSign(const Args&) { return notYet("sign"); }
Error cmdVerify(const Args&) { return notYet("verify"); }
Error cmdPatch(const Args&) { return notYet("patch"); }
Error cmdApply(const Args&) { return notYet("apply"); }
Error savesStatus(const Args&) { return notYet("saves status"); }
Error savesPush(const Args&) { return notYet("saves push"); }
Error savesPull(const Args&) { return notYet("saves pull"); }
Error savesConfig(const Args&) { return notYet("saves config"); }
Error savesSwitchAccount(const Args&) { return notYet("saves switch-account"); }
Error savesForget(const Args&) { return notYet("saves forget"); }

}  // namespace kiv
