# Stages the SDK's install from TREE into WORK, builds EXAMPLE against it and runs the plugin it
# makes: with --version, and through the host HOST for its tools and a call of each kind. Any step that fails fails the test, with its output.
function(step what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK})
step("staging the install" ${CMAKE_COMMAND} --install ${TREE} --prefix ${WORK}/stage
     --component dev)
set(launcher)
if(LAUNCHER)
  set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER})
endif()
step("configuring the plugin" ${CMAKE_COMMAND} -S ${EXAMPLE} -B ${WORK}/build -G ${GENERATOR}
     -DCMAKE_PREFIX_PATH=${WORK}/stage -DCMAKE_CXX_COMPILER=${CXX} ${launcher}
     -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS=${FLAGS})
step("building the plugin" ${CMAKE_COMMAND} --build ${WORK}/build)
step("running the plugin" ${WORK}/build/counter-plugin --version)
if(NOT step_output STREQUAL "counter-plugin 1.0.0\n")
  message(FATAL_ERROR "counter-plugin --version said: ${step_output}")
endif()
step("listing its tools" ${HOST} --no-config-file tools -- ${WORK}/build/counter-plugin)
foreach(tool counter_add counter_reset counter_countdown)
  if(NOT step_output MATCHES "${tool}")
    message(FATAL_ERROR "plugin-host tools did not list ${tool}:\n${step_output}")
  endif()
endforeach()
step("calling it" ${HOST} --no-config-file call counter_reset to=hundred -- ${WORK}/build/counter-plugin)
if(NOT step_output STREQUAL "0\n")
  message(FATAL_ERROR "counter_reset said: ${step_output}")
endif()
# A call against the tool's declaration is refused, with the parameter named.
execute_process(COMMAND ${HOST} --no-config-file call counter_reset to=ten -- ${WORK}/build/counter-plugin
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(rc EQUAL 0 OR NOT "${out}${err}" MATCHES "to: \"ten\" is not one of zero, hundred")
  message(FATAL_ERROR "counter_reset to=ten was not refused (${rc}):\n${out}\n${err}")
endif()
