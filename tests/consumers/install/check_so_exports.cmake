# Checks the dynamic symbol tables of libquorvex.so and libyelk.so: the first
# exports the library's own classes and calls (namespace quorvex) and nothing
# else, in particular nothing of the static liburing it contains; the second
# exports its yelk_ calls only.
# Run as: cmake -DNM=nm -DCXXFILT=c++filt -DLIBRARY=.../libquorvex.so
#         -DYELK=.../libyelk.so -P check_so_exports.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/library_exports.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../../script_support.cmake)

quorvex_script_arguments(NM CXXFILT LIBRARY YELK)

# The demangled names of the symbols that file defines in its dynamic table.
function(dynamic_exports file out)
  execute_process(COMMAND ${NM} -D --defined-only --format=posix ${file} COMMAND ${CXXFILT}
    OUTPUT_VARIABLE table RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${NM} -D ${file} failed: ${status}")
  endif()
  # posix format: "name type value [size]"; a demangled name holds spaces,
  # so the type letter and what follows are cut from the end.
  string(REPLACE ";" "\\;" table "${table}")
  string(REGEX REPLACE "\n$" "" table "${table}")
  string(REPLACE "\n" ";" lines "${table}")
  set(names "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE " [A-Za-z] [0-9a-fA-F]+( [0-9a-fA-F]+)?$" "" name "${line}")
    list(APPEND names "${name}")
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} ${names} PARENT_SCOPE)
endfunction()

set(failures "")
dynamic_exports(${LIBRARY} quorvex_names)
get_filename_component(quorvex_file ${LIBRARY} NAME)
quorvex_check_exports(${quorvex_file} quorvex_names "" failures)

dynamic_exports(${YELK} yelk_names)
get_filename_component(yelk_file ${YELK} NAME)
foreach(symbol yelk_write yelk_set_sink yelk_set_sink_threshold)
  if(NOT symbol IN_LIST yelk_names)
    list(APPEND failures "${yelk_file} does not export ${symbol}")
  endif()
endforeach()
foreach(name IN LISTS yelk_names)
  if(NOT name MATCHES "^yelk_")
    list(APPEND failures "${yelk_file} exports ${name}, which is not a yelk_ call")
  endif()
endforeach()

quorvex_script_report(failures)
list(LENGTH quorvex_names quorvex_count)
list(LENGTH yelk_names yelk_count)
message(STATUS "${quorvex_file}: ${quorvex_count} exports, all of namespace quorvex; "
               "${yelk_file}: ${yelk_count} exports, all yelk_ calls")
