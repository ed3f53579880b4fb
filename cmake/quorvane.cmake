# One library per subsystem folder. Sources are the folder's *.cpp files; *_test.cpp files form the
# folder's test program and *_bench.cpp files its benchmark program, so adding a module means adding
# its files and nothing else.
#
#   quorvane_subsystem(<name> [DEPS <libraries>...] [TEST_DEPS <libraries>...] [EXCLUDE <files>...])
#
# creates the library qv_<name>, the test program <name>_tests (registered with CTest) and, when
# benchmarks are enabled and the folder has any, the program <name>_bench.
function(quorvane_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  set(bench_sources)
  foreach(src IN LISTS all_sources)
    get_filename_component(base ${src} NAME)
    if(base IN_LIST ARG_EXCLUDE)
      continue()
    elseif(base MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(base MATCHES "_bench\\.cpp$")
      list(APPEND bench_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()

  add_library(qv_${name} STATIC ${lib_sources})
  target_include_directories(qv_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(qv_${name} PUBLIC ${ARG_DEPS})

  if(test_sources)
    add_executable(${name}_tests ${test_sources})
    target_link_libraries(${name}_tests PRIVATE qv_${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${name}_tests PRIVATE
      QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUORVANE_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
    gtest_discover_tests(${name}_tests
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES LABELS ${name})
  endif()

  if(QUORVANE_BENCHMARKS AND bench_sources)
    add_executable(${name}_bench ${bench_sources})
    target_link_libraries(${name}_bench PRIVATE qv_${name} ${ARG_TEST_DEPS} benchmark::benchmark_main)
    target_compile_definitions(${name}_bench PRIVATE
      QUORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      QUORVANE_TEST_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endfunction()
