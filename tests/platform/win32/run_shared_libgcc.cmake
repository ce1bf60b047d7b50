# Builds the DLLs with QUORVEX_SHARED_LIBGCC in a build of their own, and runs
# the external program against that installation, linked with -shared-libgcc:
# the library's discarding calls then absorb what a task's destructor throws,
# in the 32-bit build too (tests/consumers/external/main.cpp, RunThrowingDestructors).
# Run as: cmake -DSOURCE_DIR=... -DWORK_DIR=... -DTOOLCHAIN=... -DGENERATOR=...
#         [-DCONFIG=...] -P run_shared_libgcc.cmake
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../../script_support.cmake)
quorvex_script_arguments(SOURCE_DIR WORK_DIR TOOLCHAIN GENERATOR)

function(run step)
  quorvex_script_run("QUORVEX_SHARED_LIBGCC build" ${step} ${ARGN})
endfunction()

set(library ${WORK_DIR}/library)
file(REMOVE_RECURSE ${WORK_DIR})
run(configure ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${library} -G ${GENERATOR}
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN} -DCMAKE_BUILD_TYPE=${CONFIG} -DQUORVEX_SHARED_LIBGCC=ON
    -DQUORVEX_WERROR=ON -DQUORVEX_BUILD_TESTS=OFF -DQUORVEX_BUILD_EXAMPLES=OFF)
run(build ${CMAKE_COMMAND} --build ${library} --config ${CONFIG} --target quorvex yelk --parallel 4)
run(external ${CMAKE_COMMAND} -DBUILD_DIR=${library} -DWORK_DIR=${WORK_DIR}/external -DTOOLCHAIN=${TOOLCHAIN}
    -DCONFIG=${CONFIG} -DEXTRA_ARGS=-DQUORVEX_EXTERNAL_SHARED_LIBGCC=ON
    -P ${SOURCE_DIR}/tests/consumers/external/run_external.cmake)
