# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (POSIX threads
# flavour, so std::thread and std::mutex work).
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DMARROWFEN_WINDOWS_DEPS=<prefix printed by scripts/windows/deps.sh> ...
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)

# Libraries and headers come from the MinGW sysroot and from the prefix of the
# cross-built dependencies (scripts/windows/deps.sh prints it); programs from
# the host.
set(CMAKE_FIND_ROOT_PATH /usr/${MINGW_TRIPLET})
if(MARROWFEN_WINDOWS_DEPS)
  list(APPEND CMAKE_FIND_ROOT_PATH ${MARROWFEN_WINDOWS_DEPS})
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES MARROWFEN_WINDOWS_DEPS)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
