# lumacrest_warnings(target): the project's warning set on one target.
function(lumacrest_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
                         -Wnon-virtual-dtor -Wcast-align -Wformat=2)
  if(LUMACREST_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
