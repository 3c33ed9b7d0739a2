# Installs the build into a scratch prefix and checks that the program, its
# catalog, the desktop entry and the icon land where the desktop looks for them.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX}
                RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
foreach(path bin/lumacrest share/locale/jp/LC_MESSAGES/photoalbum.mo
             share/applications/lumacrest.desktop share/icons/hicolor/scalable/apps/lumacrest.svg)
  if(NOT EXISTS ${PREFIX}/${path})
    message(FATAL_ERROR "not installed: ${path}")
  endif()
endforeach()
file(STRINGS ${PREFIX}/share/applications/lumacrest.desktop exec REGEX "^Exec=")
if(NOT exec STREQUAL "Exec=lumacrest")
  message(FATAL_ERROR "desktop entry runs '${exec}'")
endif()
file(REMOVE_RECURSE ${PREFIX})
