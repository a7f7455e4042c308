#include "platform/memory/core_dumps.h"

namespace marrowfen::memory {

// Windows Error Reporting keeps no memory dump of a crashed program unless
// local dumps were configured for it by an administrator, which is theirs to
// decide; there is nothing to switch off here.
void keep_out_of_core_dumps() {}

}  // namespace marrowfen::memory
