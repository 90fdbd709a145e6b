// kiv's own leftovers of runs that were killed: temporary files of durable
// writes (localfs::madeByCreateTemp names, nothing else) in the folders
// that an app's save patterns walk, and restore staging folders of
// processes that no longer run (saves/archive/staging.h). A killed restore
// leaves a copy of the cloud save's bytes beside each file it was about to
// replace; nothing else ever removes them.
//
// Call at the start of a sync or switch of the app, with its app lock held
// and every sync of other apps excluded ("_sync.lock", or the switch's
// locks), so that no running kiv is writing the files removed here.
#pragma once

#include <vector>

#include "saves/locations/pattern.h"

namespace kiv {

// Removes the leftovers. Folders that can't be walked are left to the
// command's own walk to report; a file or folder that can't be removed
// prints "warning: could not remove kiv's leftover %s: %v" to standard
// error (once) and the command goes on.
void removeLeftovers(const std::vector<savePattern>& patterns);

}  // namespace kiv
