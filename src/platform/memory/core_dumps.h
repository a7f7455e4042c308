#pragma once
// Keeping secrets out of crash dumps.

namespace marrowfen::memory {

// The process holds a password or a token from now on: a crash must not write
// its memory to a core file, nor may other processes of the same user read it
// (on Linux the process becomes non-dumpable, which also keeps debuggers of the
// same user from attaching; a child started later inherits nothing of it).
// Windows writes no dump of a crashed process unless an administrator set up
// local dumps for it; nothing is done there. Never fails.
void keep_out_of_core_dumps();

}  // namespace marrowfen::memory
