# Installs a quorvex build into a fresh prefix, builds the external program
# against that installation only, and runs it.
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... [-DTOOLCHAIN=...] [-DCONFIG=...] -P run_external.cmake
foreach(var BUILD_DIR WORK_DIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()
if(NOT DEFINED CONFIG OR CONFIG STREQUAL "")
  set(CONFIG RelWithDebInfo)
endif()

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "external program: ${step} failed (${status})")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})

run(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})
set(configure_args -S ${CMAKE_CURRENT_LIST_DIR} -B ${build} -DQUORVEX_PREFIX=${prefix}
    -DCMAKE_BUILD_TYPE=${CONFIG})
if(DEFINED TOOLCHAIN AND NOT TOOLCHAIN STREQUAL "")
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
run(configure ${CMAKE_COMMAND} ${configure_args})
run(build ${CMAKE_COMMAND} --build ${build})
run(run ${CMAKE_CTEST_COMMAND} --test-dir ${build} --verbose)
