# Shows that include_graph_check.cmake refuses what it must refuse and accepts what it must accept,
# on small trees written here: each case is a few files below worker/ and the expected verdict.
#
#   cmake -DWORK_DIR=<scratch folder> -P include_graph_selftest.cmake
cmake_minimum_required(VERSION 3.25)
set(check "${CMAKE_CURRENT_LIST_DIR}/include_graph_check.cmake")
set(failures "")

# run_case(<name> <expected: pass | text the refusal must hold> <path> <content> [<path> <content>]...)
function(run_case name expected)
  set(root "${WORK_DIR}/${name}")
  file(REMOVE_RECURSE "${root}")
  # Every case starts from a small valid tree.
  file(WRITE "${root}/worker/core/value.h" "#pragma once\n#include <string>\n")
  file(WRITE "${root}/worker/startup/pane_client.h" "#include \"worker/core/value.h\"\n")
  file(WRITE "${root}/worker/references/CMakeLists.txt"
       "quorvane_subsystem(references DEPS qv_core qv_catalog TEST_DEPS qv_startup)\n")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args path content)
    file(WRITE "${root}/${path}" "${content}")
  endwhile()
  execute_process(COMMAND "${CMAKE_COMMAND}" -DROOT=${root} -P "${check}"
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass")
    if(NOT rc EQUAL 0)
      set(failures "${failures}\n${name}: refused a valid tree:\n${out}${err}" PARENT_SCOPE)
    endif()
  else()
    string(FIND "${err}" "${expected}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      set(failures "${failures}\n${name}: expected a refusal holding [${expected}], got ${rc}:\n${out}${err}"
          PARENT_SCOPE)
    endif()
  endif()
endfunction()

run_case(valid pass
  worker/references/session_levels.cpp "#include \"worker/catalog/quotes.h\"\n#include \"worker/core/value.h\"\n"
  worker/intraday/vwap.cpp "#include \"worker/references/session_levels.h\"\n"
  worker/runs/draw.cpp "#include \"worker/startup/pane_client.h\"\n#include \"worker/analysis/a.h\"\n"
  worker/entry/commands.cpp "#include \"worker/feed/feed.h\"\n")
run_case(finder_includes_startup
  "worker/references/session_levels.cpp includes worker/startup/pane_client.h: references may not use startup"
  worker/references/session_levels.cpp "#include <vector>\n#include \"worker/startup/pane_client.h\"\n")
run_case(relative_include_into_startup
  "worker/reactions/daily_bars.h includes ../startup/pane_client.h: reactions may not use startup"
  worker/reactions/daily_bars.h "#pragma once\n  #  include \"../startup/pane_client.h\"\n")
run_case(catalog_includes_a_finder "catalog may not use reactions"
  worker/catalog/quotes.h "#include \"worker/reactions/reaction_levels.h\"\n")
run_case(production_uses_test_support "production code never uses test support"
  worker/references/premarket_levels.cpp "#include \"worker/testing/recording_client.h\"\n")
run_case(deps_against_the_arrows "DEPS qv_startup: references may not use startup"
  worker/references/CMakeLists.txt "quorvane_subsystem(references DEPS qv_core qv_startup)\n")
run_case(tests_may_use_anything pass
  worker/references/session_levels_test.cpp "#include \"worker/startup/pane_client.h\"\n#include \"worker/testing/sim_desktop.h\"\n"
  worker/references/reference_levels_bench.cpp "#include \"worker/startup/pane_client.h\"\n"
  worker/references/test_bars.h "#include \"worker/startup/pane_client.h\"\n"
  worker/reactions/reaction_test_support.h "#include \"worker/startup/pane_client.h\"\n"
  worker/core/testdata/test_support.h "#include \"worker/startup/pane_client.h\"\n"
  worker/testing/sim_desktop.h "#include \"worker/startup/pane_client.h\"\n")
run_case(unknown_folder "worker/gadgets/ is not a known folder"
  worker/gadgets/g.cpp "#include \"worker/core/value.h\"\n")

if(failures)
  message(FATAL_ERROR "include graph check misjudged:${failures}")
endif()
message(STATUS "include graph check: every case judged as expected")
