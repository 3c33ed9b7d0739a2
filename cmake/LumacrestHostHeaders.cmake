# lumacrest_host_headers(target folder...): header-only libraries of the build
# machine (/usr/include/<folder>) as system includes of `target`. For the Windows
# build, which must not search /usr/include as a whole: each folder is reached
# through a link of its own below the build tree.
function(lumacrest_host_headers target)
  set(root ${CMAKE_BINARY_DIR}/host-headers)
  foreach(folder IN LISTS ARGN)
    if(NOT EXISTS /usr/include/${folder})
      message(FATAL_ERROR "/usr/include/${folder} is missing: install its Debian package")
    endif()
    file(MAKE_DIRECTORY ${root})
    file(CREATE_LINK /usr/include/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  target_include_directories(${target} SYSTEM PRIVATE ${root})
endfunction()
