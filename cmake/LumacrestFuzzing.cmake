# Fuzz targets: one source defining LLVMFuzzerTestOneInput each. The normal build
# links them with a small standalone driver that replays the committed
# regression inputs and the generated seed corpus, then a fixed number of seeded
# mutations. With LUMACREST_LIBFUZZER=ON (clang only) they link with libFuzzer,
# and every library is built with its coverage instrumentation.
include_guard(GLOBAL)

option(LUMACREST_LIBFUZZER "Link the fuzz targets with libFuzzer (clang)" OFF)
set(LUMACREST_FUZZ_SECONDS 10 CACHE STRING "Seconds each libFuzzer target runs in ctest")
# Comparison tracing guides mutations towards the constants the code compares with,
# at the price of a call per comparison (in pixel loops, per pixel). A long campaign
# over a corpus that already holds those constants may trade it for throughput.
option(LUMACREST_FUZZ_TRACE_CMP "Build libFuzzer coverage with comparison tracing" ON)

if(LUMACREST_LIBFUZZER)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "LUMACREST_LIBFUZZER needs clang (configure with CXX=clang++ CC=clang)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  if(NOT LUMACREST_FUZZ_TRACE_CMP)
    add_compile_options(-fno-sanitize-coverage=trace-cmp)
  endif()
  # Programs without libFuzzer get its hooks from the runtime this option links.
  add_link_options(-fsanitize=fuzzer-no-link)
endif()

# Where the seed generator writes the corpus of each target.
set(LUMACREST_FUZZ_SEEDS_DIR ${PROJECT_BINARY_DIR}/fuzz-seeds)

# lumacrest_add_fuzzer(NAME name SOURCES ... [LIBS ...] [RUNS n])
# Builds one fuzz target and registers its short run with CTest (label fuzz).
# Inputs: ${LUMACREST_FUZZ_SEEDS_DIR}/<name>/ and, when present, regressions/<name>/
# beside the target's CMakeLists.txt. RUNS: mutations of the standalone driver.
function(lumacrest_add_fuzzer)
  cmake_parse_arguments(F "" "NAME;RUNS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_RUNS)
    set(F_RUNS 3000)
  endif()
  add_executable(${F_NAME} ${F_SOURCES})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  lumacrest_warnings(${F_NAME})
  add_dependencies(${F_NAME} fuzz_seeds)
  set(inputs ${LUMACREST_FUZZ_SEEDS_DIR}/${F_NAME})
  set(regressions ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${F_NAME})
  if(EXISTS ${regressions})
    list(APPEND inputs ${regressions})
  endif()
  set(env "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
          "ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1")
  if(LUMACREST_LIBFUZZER)
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    # New inputs go to a scratch folder of the build, never into the seeds or the tree.
    set(scratch ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}-corpus)
    file(MAKE_DIRECTORY ${scratch})
    add_test(NAME ${F_NAME}
             COMMAND ${F_NAME} -max_total_time=${LUMACREST_FUZZ_SECONDS} -timeout=60
                     -rss_limit_mb=3072 -print_final_stats=1 ${scratch} ${inputs})
    math(EXPR budget "${LUMACREST_FUZZ_SECONDS} + 120")
  else()
    target_link_libraries(${F_NAME} PRIVATE fuzz_standalone_driver)
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} -runs=${F_RUNS} ${inputs})
    set(budget 300)
  endif()
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT ${budget} ENVIRONMENT "${env}")
endfunction()
