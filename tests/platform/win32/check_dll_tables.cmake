# Checks the import and export tables of quorvex.dll and yelk.dll:
#   - quorvex.dll imports yelk.dll, and binds yelk_write by ordinal 18, not
#     by name;
#   - it exports the members of Thread, ThreadLoop, ThreadLoopForIO and
#     ThreadPool that applications call, and their virtual tables, and
#     nothing outside the namespace quorvex but type infos
#     (tests/consumers/install/library_exports.cmake);
#   - yelk.dll exports ordinal 18 without a name, and yelk_set_sink and
#     yelk_set_sink_threshold by name;
#   - neither imports anything but system DLLs (and quorvex.dll yelk.dll):
#     no compiler runtime DLL has to be shipped beside them.
# Run as: cmake -DOBJDUMP=... -DCXXFILT=... -DDLL=.../quorvex.dll -DYELK=.../yelk.dll
#         -P check_dll_tables.cmake
cmake_minimum_required(VERSION 3.20)
include(${CMAKE_CURRENT_LIST_DIR}/../../consumers/install/library_exports.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/../../script_support.cmake)

quorvex_script_arguments(OBJDUMP CXXFILT DLL YELK)

# -n: export names carry no extra leading underscore to strip.
execute_process(COMMAND ${OBJDUMP} -p ${DLL} COMMAND ${CXXFILT} -n
  OUTPUT_VARIABLE tables RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${DLL} failed: ${status}")
endif()

set(failures "")

# The import block of yelk.dll runs from its "DLL Name" line to the next
# blank line. An ordinal import is a thunk with the top bit set over the
# ordinal (0x12 = 18) and shows no name.
string(REGEX MATCH "DLL Name: yelk\\.dll\n[^\n]*\n([^\n]+\n)*" yelk_block "${tables}")
if(yelk_block STREQUAL "")
  list(APPEND failures "no import of yelk.dll")
else()
  if(NOT yelk_block MATCHES "\n[\t ]*80+12[\t ]+[0-9]+[\t ]+<none>")
    list(APPEND failures "yelk.dll is not imported by ordinal 18:\n${yelk_block}")
  endif()
  if(yelk_block MATCHES "yelk_write")
    list(APPEND failures "yelk_write is imported by name:\n${yelk_block}")
  endif()
endif()

# Exports, demangled. The export table lists names after "[Ordinal/Name Pointer] Table".
string(FIND "${tables}" "[Ordinal/Name Pointer] Table" exports_at)
if(exports_at LESS 0)
  list(APPEND failures "no export name table")
  set(exports "")
else()
  string(SUBSTRING "${tables}" ${exports_at} -1 exports)
  # The table ends at the first blank line.
  string(FIND "${exports}" "\n\n" exports_end)
  if(exports_end GREATER 0)
    string(SUBSTRING "${exports}" 0 ${exports_end} exports)
  endif()
endif()

# The name table's lines read "\t[ordinal] name".
string(REGEX MATCHALL "\t\\[ *[0-9]+\\] [^\n]+" export_lines "${exports}")
set(export_names "")
foreach(line IN LISTS export_lines)
  string(REGEX REPLACE "^\t\\[ *[0-9]+\\] " "" name "${line}")
  list(APPEND export_names "${name}")
endforeach()
# GCC exports the type info of every polymorphic class a DLL defines, the
# library's internal ones too; nothing else outside the namespace quorvex.
get_filename_component(dll_file ${DLL} NAME)
quorvex_check_exports(${dll_file} export_names "^typeinfo for " failures)

# Every imported DLL is part of Windows (or is yelk.dll).
set(system_dlls kernel32.dll msvcrt.dll ws2_32.dll mswsock.dll)
quorvex_check_imports(quorvex.dll "${tables}" "DLL Name: " "${system_dlls};yelk.dll")

execute_process(COMMAND ${OBJDUMP} -p ${YELK} OUTPUT_VARIABLE yelk_tables RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${YELK} failed: ${status}")
endif()
quorvex_check_imports(yelk.dll "${yelk_tables}" "DLL Name: " "${system_dlls}")
# The address table lists every ordinal; the name table only named exports.
if(NOT yelk_tables MATCHES "[+]base[[] *18[]] +[0-9a-fA-F]+ Export RVA")
  list(APPEND failures "yelk.dll does not export ordinal 18")
endif()
string(FIND "${yelk_tables}" "[Ordinal/Name Pointer] Table" names_at)
set(yelk_names "")
if(names_at GREATER_EQUAL 0)
  string(SUBSTRING "${yelk_tables}" ${names_at} -1 yelk_names)
endif()
foreach(name yelk_set_sink yelk_set_sink_threshold)
  if(names_at LESS 0 OR NOT yelk_names MATCHES "[]] ${name}\n")
    list(APPEND failures "yelk.dll does not export ${name} by name")
  endif()
endforeach()
# yelk_set_sink keeps the ordinal 17 it had before yelk_set_sink_threshold
# came. The name table shows each name's ordinal less the ordinal base.
if(NOT yelk_tables MATCHES "Ordinal Base 17\n" OR NOT yelk_names MATCHES "[[] *0[]] yelk_set_sink\n")
  list(APPEND failures "yelk.dll does not export yelk_set_sink at ordinal 17")
endif()
if(yelk_names MATCHES "yelk_write")
  list(APPEND failures "yelk.dll exports yelk_write by name")
endif()

quorvex_script_report(failures "${DLL}")
message(STATUS "quorvex.dll imports yelk.dll ordinal 18 and exports the four classes; "
               "yelk.dll exports ordinal 18 without a name; both import system DLLs only")
