# The operating system's files: `<idea>_linux.cpp`, `<idea>_windows.cpp`, and
# `<idea>_posix.cpp` for what every Unix shares. A file named for another
# system is left out of the build.
if(WIN32)
  set(MARROWFEN_OS windows)
  set(MARROWFEN_OTHER_OS_SUFFIXES _linux _posix)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(MARROWFEN_OS linux)
  set(MARROWFEN_OTHER_OS_SUFFIXES _windows)
else()
  message(FATAL_ERROR "No platform files for ${CMAKE_SYSTEM_NAME}: add <idea>_<system>.cpp files under src/platform.")
endif()

# marrowfen_os_sources(VAR FILES...): FILES without those of other systems.
function(marrowfen_os_sources var)
  set(kept)
  foreach(file ${ARGN})
    get_filename_component(stem ${file} NAME_WE)
    set(foreign FALSE)
    foreach(suffix ${MARROWFEN_OTHER_OS_SUFFIXES})
      if(stem MATCHES "${suffix}$")
        set(foreign TRUE)
      endif()
    endforeach()
    if(NOT foreign)
      list(APPEND kept ${file})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# marrowfen_layer(NAME DIR [SOURCES ...] [DEPS ...]): a static library made of
# every .cpp in DIR (the current system's files among the per-system ones), or
# of the SOURCES named (relative to DIR), when given. Each layer of the program
# is one such library; marrowfen_core bundles all but the GUI.
function(marrowfen_layer name dir)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${dir}/ OUTPUT_VARIABLE sources)
  else()
    file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  endif()
  marrowfen_os_sources(sources ${sources})
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# marrowfen_test(NAME SOURCES... LIBS ... LABELS ...): one GoogleTest executable,
# registered with ctest under LABELS. Two labels are also given meaning here:
#   netns    added by itself when a source calls MARROWFEN_REQUIRE_NETNS() (root only;
#            `ctest -L netns` runs them alone). Read when CMake configures.
#   threads  tests that exercise threads; the target marrowfen_threads_tests builds
#            them all (the ThreadSanitizer leg builds only that).
# Each test case is one ctest test with a time limit of its own (TIMEOUT seconds,
# MARROWFEN_TEST_TIMEOUT unless given), so that a case that hangs fails on its
# own instead of holding the whole run until ctest's default limit. The limit
# is multiplied by MARROWFEN_TEST_TIMEOUT_SCALE (tests/CMakeLists.txt sets it
# for slower builds, such as ThreadSanitizer's).
set(MARROWFEN_TEST_TIMEOUT 60 CACHE STRING "Time limit of one test case, in seconds")
function(marrowfen_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${MARROWFEN_TEST_TIMEOUT})
  endif()
  if(MARROWFEN_TEST_TIMEOUT_SCALE)
    math(EXPR ARG_TIMEOUT "${ARG_TIMEOUT} * ${MARROWFEN_TEST_TIMEOUT_SCALE}")
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} marrowfen_test_support GTest::gmock GTest::gtest_main)
  if(WIN32)
    # One ctest entry per program, run under Wine in a fresh prefix.
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/scripts/windows/wine-run.sh $<TARGET_FILE:${name}>)
    set_tests_properties(${name} PROPERTIES LABELS "windows;${ARG_LABELS}" TIMEOUT 600)
    return()
  endif()
  set(labels ${ARG_LABELS})
  foreach(source ${ARG_SOURCES})
    get_filename_component(path ${source} ABSOLUTE)
    if(EXISTS ${path})
      file(READ ${path} text)
      string(FIND "${text}" "MARROWFEN_REQUIRE_NETNS()" at)
      if(NOT at EQUAL -1)
        list(APPEND labels netns)
        break()
      endif()
    endif()
  endforeach()
  if("threads" IN_LIST labels)
    add_dependencies(marrowfen_threads_tests ${name})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # gtest_discover_tests writes each property value out as single words, so a
  # list of labels would keep only its first. The labels are set instead by a
  # script of their own, which ctest reads after the discovered tests.
  if(labels)
    set(label_script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${label_script}
      "foreach(test IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${label_script})
  endif()
endfunction()
