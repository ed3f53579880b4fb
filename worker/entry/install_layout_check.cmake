# Installs the build into a scratch prefix and checks that the installed bundle runs through a
# symbolic link: usage line and status 2 without a command word, and the real bundle's Resources
# folder as its runtime root. Run by CTest with -DBUILD_DIR=... -DWORK_DIR=... -P.
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")

execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cmake --install failed (${rc}):\n${out}${err}")
endif()

set(app "${prefix}/Quorvane.app")
foreach(folder Contents/MacOS Contents/Resources Contents/Frameworks)
  if(NOT IS_DIRECTORY "${app}/${folder}")
    message(FATAL_ERROR "missing folder ${app}/${folder}")
  endif()
endforeach()
if(NOT EXISTS "${app}/Contents/MacOS/corvalt" OR IS_DIRECTORY "${app}/Contents/MacOS/corvalt")
  message(FATAL_ERROR "missing ${app}/Contents/MacOS/corvalt")
endif()

file(CREATE_LINK "${app}" "${WORK_DIR}/Linked.app" SYMBOLIC)
set(exe "${WORK_DIR}/Linked.app/Contents/MacOS/corvalt")

execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=TARNWICK_MCP_ROOT "${exe}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err STREQUAL "Expected a Quorvane worker command.\n")
  message(FATAL_ERROR "no command word: status ${rc}, stdout [${out}], stderr [${err}]")
endif()

# A settings file in the installed Resources folder names a server folder that is not there; the
# command's first step reports the folder it derived from the real bundle location.
file(WRITE "${app}/Contents/Resources/tarnwick.json" "{\"mcp_root\": \"no-server\"}\n")
file(REAL_PATH "${app}/Contents/Resources" resources)
execute_process(COMMAND "${CMAKE_COMMAND}" -E env --unset=TARNWICK_MCP_ROOT
                        "TARNWICK_STATE_DIR=${WORK_DIR}/state"
                        "${exe}" level_theme --theme dark --scope install-check
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
set(expected "RuntimeError: TradingView MCP was not found at ${resources}/no-server. Run glendry")
string(FIND "${err}" "${expected}" at)
if(NOT rc EQUAL 1 OR NOT out STREQUAL "" OR at EQUAL -1)
  message(FATAL_ERROR "installed bundle: status ${rc}, stdout [${out}], stderr [${err}]")
endif()
file(REMOVE_RECURSE "${WORK_DIR}")
