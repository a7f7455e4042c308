#include "platform/memory/core_dumps.h"

#include <sys/prctl.h>

namespace marrowfen::memory {

void keep_out_of_core_dumps() {
  // Cannot fail for the value 0; a crash then writes no core file at all.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace marrowfen::memory
