#pragma once
// Owner-only access on Windows for the files and directories of this layer:
// full control for the signed-in user and SYSTEM, nobody else, and nothing
// inherited from the parent, as modes 0700 and 0600 give on Linux. Included
// only by the Windows files of this directory.

#include <windows.h>

namespace marrowfen::files::detail {

// For a directory: handed on to what is created inside it.
SECURITY_ATTRIBUTES* private_directory_security();
// For a file.
SECURITY_ATTRIBUTES* private_file_security();
// For a file that the local Users group may read as well.
SECURITY_ATTRIBUTES* shared_file_security();

}  // namespace marrowfen::files::detail
