# marrowfen_layer(NAME DIR [DEPS ...]): a static library made of every .cpp in DIR.
# Each layer of the program is one such library; marrowfen_core bundles all but the GUI.
function(marrowfen_layer name dir)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  # What differs by OS sits in <idea>_linux.cpp, <idea>_windows.cpp or
  # <idea>_posix.cpp (every OS but Windows); only the current OS's files are built.
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
    list(FILTER sources EXCLUDE REGEX "_linux\\.cpp$")
  endif()
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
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
# own instead of holding the whole run until ctest's default limit.
set(MARROWFEN_TEST_TIMEOUT 60 CACHE STRING "Time limit of one test case, in seconds")
function(marrowfen_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT ${MARROWFEN_TEST_TIMEOUT})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} marrowfen_test_support GTest::gmock GTest::gtest_main)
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
