# Test and benchmark helpers shared by every folder under tests/, bench/ and fuzz/.
include_guard(GLOBAL)

# Adds every subfolder of the current source folder that has a CMakeLists.txt,
# so each area owns its own list and no shared file names them.
function(lumacrest_add_subfolders)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child}
       AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# lumacrest_add_gtest(NAME name SOURCES ... [LIBS ...] [LABELS unit|integration|gui|fuzz]
#                     [TIMEOUT seconds] [ENVIRONMENT VAR=value ...] [WRAPPER cmd ...])
# Builds one GoogleTest program and registers each of its cases with CTest.
# WRAPPER runs the whole program once under a command (for example xvfb-run)
# instead of discovering cases one by one.
function(lumacrest_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ENVIRONMENT;WRAPPER" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  find_package(GTest REQUIRED)
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  lumacrest_warnings(${T_NAME})
  if(T_WRAPPER)
    add_test(NAME ${T_NAME} COMMAND ${T_WRAPPER} $<TARGET_FILE:${T_NAME}>)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                         ENVIRONMENT "${T_ENVIRONMENT}")
  else()
    include(GoogleTest)
    gtest_discover_tests(${T_NAME} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                                    ENVIRONMENT "${T_ENVIRONMENT}")
  endif()
endfunction()

# lumacrest_add_benchmark(NAME name SOURCES ... [LIBS ...]): one Google Benchmark program.
function(lumacrest_add_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark)
  lumacrest_warnings(${B_NAME})
endfunction()
