# The resources that make a Windows program of an executable: the application
# icon (made at build time from the logo), a manifest and a version resource
# (src/gui/windows/).
enable_language(RC)
find_program(MARROWFEN_ICOTOOL icotool REQUIRED)      # icoutils
find_program(MARROWFEN_PAMSCALE pamscale REQUIRED)    # netpbm

set(_mf_icon ${CMAKE_BINARY_DIR}/windows/marrowfen-connect.ico)
add_custom_command(OUTPUT ${_mf_icon}
  COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/windows/make-icon.sh
          ${PROJECT_SOURCE_DIR}/assets/marrowfen-connect-logo.png ${_mf_icon}
  DEPENDS ${PROJECT_SOURCE_DIR}/assets/marrowfen-connect-logo.png ${PROJECT_SOURCE_DIR}/scripts/windows/make-icon.sh
  COMMENT "Application icon from the logo")
add_custom_target(marrowfen_windows_icon DEPENDS ${_mf_icon})
set(MARROWFEN_WINDOWS_ICON ${_mf_icon} CACHE INTERNAL "The application icon")

# marrowfen_windows_program(TARGET DESCRIPTION): TARGET's icon, manifest and
# version resource; DESCRIPTION is what Explorer and Task Manager show for it.
function(marrowfen_windows_program target description)
  set(MF_PROGRAM_NAME ${target})
  set(MF_DESCRIPTION ${description})
  set(MF_ICON ${MARROWFEN_WINDOWS_ICON})
  set(MF_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
  set(MF_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
  set(dir ${CMAKE_BINARY_DIR}/windows/${target})
  set(MF_MANIFEST ${dir}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/src/gui/windows/marrowfen-connect.manifest.in ${MF_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/src/gui/windows/marrowfen-connect.rc.in ${dir}/${target}.rc @ONLY)
  set_source_files_properties(${dir}/${target}.rc PROPERTIES OBJECT_DEPENDS "${MF_ICON};${MF_MANIFEST}")
  target_sources(${target} PRIVATE ${dir}/${target}.rc)
  add_dependencies(${target} marrowfen_windows_icon)
endfunction()
