# Installs a quorvex build into a fresh prefix, builds a program against that
# installation only (with the build's toolchain, if any), and runs its tests.
# Run as: cmake -DBUILD_DIR=... -DWORK_DIR=... [-DTOOLCHAIN=...] [-DCONFIG=...]
#   [-DSOURCE_DIR=...] [-DEXTRA_ARGS=a|b] -P run_external.cmake
# SOURCE_DIR is the program (default: the external program beside this file);
# EXTRA_ARGS, separated by "|", go to its configure step.
include(${CMAKE_CURRENT_LIST_DIR}/../../script_support.cmake)
quorvex_script_arguments(BUILD_DIR WORK_DIR)
if(NOT DEFINED SOURCE_DIR OR SOURCE_DIR STREQUAL "")
  set(SOURCE_DIR ${CMAKE_CURRENT_LIST_DIR})
endif()
get_filename_component(program ${SOURCE_DIR} NAME)

function(run step)
  quorvex_script_run("installed-library program ${program}" ${step} ${ARGN})
endfunction()

set(prefix ${WORK_DIR}/prefix)
set(build ${WORK_DIR}/build)
file(REMOVE_RECURSE ${WORK_DIR})

run(install ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG})
set(configure_args -S ${SOURCE_DIR} -B ${build} -DQUORVEX_PREFIX=${prefix} -DCMAKE_BUILD_TYPE=${CONFIG})
if(DEFINED TOOLCHAIN AND NOT TOOLCHAIN STREQUAL "")
  list(APPEND configure_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN})
endif()
if(DEFINED EXTRA_ARGS AND NOT EXTRA_ARGS STREQUAL "")
  string(REPLACE "|" ";" extra "${EXTRA_ARGS}")
  list(APPEND configure_args ${extra})
endif()
run(configure ${CMAKE_COMMAND} ${configure_args})
run(build ${CMAKE_COMMAND} --build ${build})
run(run ${CMAKE_CTEST_COMMAND} --test-dir ${build} --output-on-failure --verbose)
