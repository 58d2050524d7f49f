# Stages the SDK's install from TREE into WORK, builds EXAMPLE against it and runs the plugin it
# makes with --version. Any step that fails fails the test, with its output.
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
