# The libraries of the Windows build, from the prefix of scripts/windows/deps.sh
# (given as MARROWFEN_WINDOWS_DEPS): static libraries, defined here as the same
# imported targets the Linux build gets from its find modules.
if(NOT MARROWFEN_WINDOWS_DEPS)
  message(FATAL_ERROR "Set MARROWFEN_WINDOWS_DEPS to the prefix printed by scripts/windows/deps.sh.")
endif()
set(_deps ${MARROWFEN_WINDOWS_DEPS})

# One static executable: no MinGW runtime DLLs travel with the program.
add_link_options(-static -static-libgcc -static-libstdc++)
# Windows 10 and later; wide-character Windows API; no min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE NOMINMAX WIN32_LEAN_AND_MEAN)

function(_marrowfen_static_library target library)
  cmake_parse_arguments(ARG "" "" "DEFINES;LINK" ${ARGN})
  find_library(_path_${library} NAMES ${library} PATHS ${_deps}/lib NO_DEFAULT_PATH REQUIRED)
  add_library(${target} STATIC IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES IMPORTED_LOCATION ${_path_${library}}
                        INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include)
  if(ARG_DEFINES)
    set_property(TARGET ${target} PROPERTY INTERFACE_COMPILE_DEFINITIONS ${ARG_DEFINES})
  endif()
  if(ARG_LINK)
    set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES ${ARG_LINK})
  endif()
endfunction()

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)  # MinGW's, from the sysroot
_marrowfen_static_library(OpenSSL::Crypto crypto LINK ws2_32 crypt32 bcrypt user32 advapi32)
_marrowfen_static_library(OpenSSL::SSL ssl LINK OpenSSL::Crypto)
_marrowfen_static_library(CURL::libcurl curl DEFINES CURL_STATICLIB
                          LINK OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32 bcrypt gdi32 advapi32 user32)
_marrowfen_static_library(ICU::data sicudt)
_marrowfen_static_library(ICU::uc sicuuc DEFINES U_STATIC_IMPLEMENTATION LINK ICU::data)

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include)

# cpp-httplib as a single header, with TLS and zlib, for test servers.
add_library(marrowfen_httplib INTERFACE)
target_include_directories(marrowfen_httplib SYSTEM INTERFACE ${_deps}/include)
target_compile_definitions(marrowfen_httplib INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT CPPHTTPLIB_ZLIB_SUPPORT)
target_link_libraries(marrowfen_httplib INTERFACE OpenSSL::SSL ZLIB::ZLIB ws2_32 crypt32)
add_library(PkgConfig::HTTPLIB ALIAS marrowfen_httplib)
add_library(PkgConfig::CPP_HTTPLIB ALIAS marrowfen_httplib)

# Qt 6 for the desktop: the static build in the prefix's qt6/, with the host's
# moc, rcc and uic (qt6-base-dev-tools, the same version).
if(MARROWFEN_BUILD_GUI)
  set(QT_HOST_PATH /usr CACHE PATH "Prefix of the host's Qt tools")
  set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "The host Qt tools' CMake files")
  list(APPEND CMAKE_PREFIX_PATH ${_deps}/qt6)
  # Found here, at the top, so that its plugin targets (static: linked in by
  # name) are known in every directory.
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets)
endif()
