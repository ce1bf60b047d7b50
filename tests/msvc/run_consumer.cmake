# Installs the Microsoft-ABI build into a fresh prefix, builds tests/msvc/consumer
# against that installation only (with the same toolchain), and runs it.
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... -DTOOLCHAIN=... -DROOT=... -P run_consumer.cmake
foreach(var BUILD_DIR WORK_DIR TOOLCHAIN ROOT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "MSVC-ABI consumer: ${step} failed (${status})")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})
run(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(configure ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_LIST_DIR}/consumer -B ${build} -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN}
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUORVEX_PREFIX=${prefix} -DQUORVEX_MSVC_ROOT=${ROOT})
run(build ${CMAKE_COMMAND} --build ${build})
run(run ${CMAKE_CTEST_COMMAND} --test-dir ${build} --output-on-failure --verbose)
