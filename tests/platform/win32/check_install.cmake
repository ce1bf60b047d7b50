# Installs the Windows build into a fresh prefix, as a user does
# (cmake --install, no other option), and checks what is there to ship:
#   - bin/quorvex.dll and bin/yelk.dll are stripped (no DWARF sections, no
#     symbol table), while the build tree keeps its debug information;
#   - lib/yelk.def is yelk/yelk.def: the name of the export at ordinal 18 is
#     in no table of the DLL, so an import library for another toolchain can
#     be made only from this file;
#   - the two DLLs have distinct preferred base addresses, their images not
#     overlapping there.
# Run as: cmake -DOBJDUMP=... -DBUILD_DIR=... -DWORK_DIR=... -DYELK_DEF=.../yelk/yelk.def
#         -DBUILT_DLL=.../bin/quorvex.dll [-DCONFIG=...] -P check_install.cmake
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../../script_support.cmake)
quorvex_script_arguments(OBJDUMP BUILD_DIR WORK_DIR YELK_DEF BUILT_DLL)

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --config ${CONFIG}
  OUTPUT_QUIET RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cmake --install ${BUILD_DIR} failed: ${status}")
endif()

set(failures "")

# debug_state(FILE OUT): "debug" when FILE has DWARF sections or a symbol
# table, "stripped" otherwise.
function(debug_state file out)
  execute_process(COMMAND ${OBJDUMP} -h -t ${file} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -h -t ${file} failed: ${status}")
  endif()
  # A symbol of the COFF table shows as "[  n](sec ...".
  if(text MATCHES "\\.debug_" OR text MATCHES "\n\\[ *[0-9]+\\]\\(sec")
    set(${out} debug PARENT_SCOPE)
  else()
    set(${out} stripped PARENT_SCOPE)
  endif()
endfunction()

# base_and_end(FILE BASE END): the preferred range of FILE's image.
function(base_and_end file base_out end_out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR NOT text MATCHES "\nImageBase[ \t]+([0-9a-fA-F]+)\n.*\nSizeOfImage[ \t]+([0-9a-fA-F]+)\n")
    message(FATAL_ERROR "${OBJDUMP} -p ${file}: no ImageBase and SizeOfImage")
  endif()
  math(EXPR base "0x${CMAKE_MATCH_1}")
  math(EXPR end "0x${CMAKE_MATCH_1} + 0x${CMAKE_MATCH_2}")
  set(${base_out} ${base} PARENT_SCOPE)
  set(${end_out} ${end} PARENT_SCOPE)
endfunction()

foreach(dll quorvex.dll yelk.dll)
  set(installed ${prefix}/bin/${dll})
  if(NOT EXISTS ${installed})
    list(APPEND failures "bin/${dll} is not installed")
    continue()
  endif()
  debug_state(${installed} state)
  if(NOT state STREQUAL "stripped")
    list(APPEND failures "bin/${dll} is installed with debug information or symbols")
  endif()
endforeach()
# The build tree keeps them, for debugging and for the tests' stack traces
# (RelWithDebInfo).
if(CONFIG STREQUAL "RelWithDebInfo" OR CONFIG STREQUAL "Debug")
  debug_state(${BUILT_DLL} state)
  if(NOT state STREQUAL "debug")
    list(APPEND failures "the built ${BUILT_DLL} has no debug information")
  endif()
endif()

if(NOT EXISTS ${prefix}/lib/yelk.def)
  list(APPEND failures "lib/yelk.def is not installed")
else()
  file(READ ${prefix}/lib/yelk.def installed_def)
  file(READ ${YELK_DEF} source_def)
  if(NOT installed_def STREQUAL source_def)
    list(APPEND failures "lib/yelk.def differs from ${YELK_DEF}")
  endif()
endif()

if(EXISTS ${prefix}/bin/quorvex.dll AND EXISTS ${prefix}/bin/yelk.dll)
  base_and_end(${prefix}/bin/quorvex.dll quorvex_base quorvex_end)
  base_and_end(${prefix}/bin/yelk.dll yelk_base yelk_end)
  if(quorvex_base LESS yelk_end AND yelk_base LESS quorvex_end)
    list(APPEND failures "quorvex.dll and yelk.dll overlap at their preferred base addresses")
  endif()
endif()

quorvex_script_report(failures)
message(STATUS "installed: stripped quorvex.dll and yelk.dll, apart at their base addresses, and lib/yelk.def")
