# Shows that a test whose stand-in cannot start fails rather than being skipped: runs one GoogleTest
# case of a test program with a PATH under which no `node` is found, so the simulated desktop of its
# fixture cannot start, and requires a failing exit status, the case reported as failed and no case
# reported as skipped (CTest counts a skip as no failure).
#
#   cmake -DPROGRAM=<test program> -DFILTER=<Suite.Case> -P fixture_failure_check.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env PATH=/nonexistent "${PROGRAM}"
                        "--gtest_filter=${FILTER}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(problems "")
if(rc EQUAL 0)
  string(APPEND problems "the program exited with status 0\n")
endif()
string(FIND "${out}" "[  FAILED  ] ${FILTER}" failed_at)
if(failed_at LESS 0)
  string(APPEND problems "${FILTER} was not reported as failed\n")
endif()
string(FIND "${out}" "[  SKIPPED ]" skipped_at)
if(NOT skipped_at LESS 0)
  string(APPEND problems "a case was reported as skipped\n")
endif()
if(problems)
  message(FATAL_ERROR "A fixture that cannot start must fail its tests:\n${problems}\n${out}${err}")
endif()
