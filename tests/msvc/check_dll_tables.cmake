# Checks the tables of the Microsoft-ABI quorvex.dll and yelk.dll as an
# application's linker and loader see them:
#   - quorvex.dll exports every member of Thread, ThreadLoop, ThreadLoopForIO,
#     ThreadPool and LoopTimer that applications call or override, the
#     destructors of Task and IOHandler, and the vftables of the six classes
#     that have one, under their Microsoft-mangled names (demangled here by
#     llvm-undname), and nothing under a GNU-mangled name;
#   - quorvex.dll imports yelk_write from yelk.dll by ordinal 18, not by name;
#   - yelk.dll exports ordinal 18 without a name, and every call at the
#     ordinal (and by the name, unless NONAME) that yelk/yelk.def gives;
#   - both import nothing but system DLLs (and quorvex.dll yelk.dll).
# Run as: cmake -DREADOBJ=... -DUNDNAME=... -DDLL=.../quorvex.dll -DYELK=.../yelk.dll
#         -DYELK_DEF=.../yelk.def -DCALL=__thiscall|__cdecl -P check_dll_tables.cmake
cmake_minimum_required(VERSION 3.20)

include(${CMAKE_CURRENT_LIST_DIR}/../script_support.cmake)

quorvex_script_arguments(READOBJ UNDNAME DLL YELK YELK_DEF CALL)

function(read_tables file kind out)
  execute_process(COMMAND ${READOBJ} --coff-${kind} ${file} OUTPUT_VARIABLE text RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${READOBJ} --coff-${kind} ${file} failed: ${status}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(failures "")

# ---- quorvex.dll's exports, demangled ------------------------------------------
read_tables(${DLL} exports exports)
string(REGEX MATCHALL "Name: [^\n]+" export_lines "${exports}")
set(mangled "")
foreach(line IN LISTS export_lines)
  string(REGEX REPLACE "^Name: " "" name "${line}")
  list(APPEND mangled "${name}")
  if(name MATCHES "^_Z")
    list(APPEND failures "GNU-mangled export: ${name}")
  endif()
endforeach()
string(REPLACE ";" "\n" mangled_text "${mangled}")
# The names go to llvm-undname through a file beside the DLL.
file(WRITE ${DLL}.exports.txt "${mangled_text}\n")
execute_process(COMMAND ${UNDNAME} INPUT_FILE ${DLL}.exports.txt
  OUTPUT_VARIABLE demangled RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${UNDNAME} failed: ${status}")
endif()

set(C ${CALL})
set(expected
  "public: ${C} quorvex::Thread::Thread(void)"
  "public: virtual ${C} quorvex::Thread::~Thread(void)"
  "public: bool ${C} quorvex::Thread::Start(void)"
  "public: void ${C} quorvex::Thread::Wait(void)"
  "const quorvex::Thread::`vftable'"
  "public: ${C} quorvex::ThreadLoop::ThreadLoop(void)"
  "public: virtual ${C} quorvex::ThreadLoop::~ThreadLoop(void)"
  "public: bool ${C} quorvex::ThreadLoop::Start(void)"
  "public: void ${C} quorvex::ThreadLoop::Wait(bool)"
  "public: void ${C} quorvex::ThreadLoop::PostTask(class quorvex::Task *, bool)"
  "public: void ${C} quorvex::ThreadLoop::PostDelayTask(class quorvex::Task *, unsigned long)"
  "public: void ${C} quorvex::ThreadLoop::PostIdleTask(class quorvex::Task *)"
  "public: unsigned int ${C} quorvex::ThreadLoop::GetTaskCount(void)"
  "public: void ${C} quorvex::ThreadLoop::ClearTask(void)"
  "private: virtual void ${C} quorvex::ThreadLoop::CreateLoop(void)"
  "const quorvex::ThreadLoop::`vftable'"
  "public: ${C} quorvex::ThreadLoopForIO::ThreadLoopForIO(void)"
  "public: virtual ${C} quorvex::ThreadLoopForIO::~ThreadLoopForIO(void)"
  "public: void ${C} quorvex::ThreadLoopForIO::RegisterIOHandle(void *, struct quorvex::ThreadLoopForIO::IOContext *)"
  "private: virtual void ${C} quorvex::ThreadLoopForIO::CreateLoop(void)"
  "const quorvex::ThreadLoopForIO::`vftable'"
  "public: ${C} quorvex::ThreadPool::ThreadPool(void)"
  "public: virtual ${C} quorvex::ThreadPool::~ThreadPool(void)"
  "public: bool ${C} quorvex::ThreadPool::Start(void)"
  "public: void ${C} quorvex::ThreadPool::Waitall(bool)"
  "public: void ${C} quorvex::ThreadPool::SetMaxThreadSize(unsigned int)"
  "public: void * ${C} quorvex::ThreadPool::PostTask(class quorvex::Task *, bool)"
  "public: bool ${C} quorvex::ThreadPool::AbortTask(void *)"
  "public: void ${C} quorvex::ThreadPool::ClearTask(void)"
  "const quorvex::ThreadPool::`vftable'"
  "public: virtual ${C} quorvex::Task::~Task(void)"
  "const quorvex::Task::`vftable'"
  "public: virtual ${C} quorvex::ThreadLoopForIO::IOHandler::~IOHandler(void)"
  "const quorvex::ThreadLoopForIO::IOHandler::`vftable'"
  "public: ${C} quorvex::LoopTimer::LoopTimer(class quorvex::ThreadLoop &, class quorvex::Task *)"
  "public: ${C} quorvex::LoopTimer::~LoopTimer(void)"
  "public: bool ${C} quorvex::LoopTimer::Arm(unsigned long, unsigned long)"
  "public: bool ${C} quorvex::LoopTimer::Cancel(void)"
  "public: bool ${C} quorvex::LoopTimer::IsArmed(void)"
  "public: void ${C} quorvex::LoopTimer::Close(void)")
string(REPLACE "\r" "" demangled "${demangled}")
string(REPLACE "\n" ";" demangled_lines "${demangled}")
foreach(symbol IN LISTS expected)
  list(FIND demangled_lines "${symbol}" found)
  if(found LESS 0)
    list(APPEND failures "not exported: ${symbol}")
  endif()
endforeach()

# ---- imports ---------------------------------------------------------------------
set(system_dlls kernel32.dll msvcrt.dll ntdll.dll ws2_32.dll mswsock.dll)
set(import_prefix "Import {\n  Name: ")

read_tables(${DLL} imports imports)
quorvex_check_imports(quorvex.dll "${imports}" "${import_prefix}" "${system_dlls};yelk.dll")
# An ordinal import shows an empty name and the ordinal.
string(REGEX MATCH "Name: yelk\\.dll\n[^}]*}" yelk_block "${imports}")
if(yelk_block STREQUAL "")
  list(APPEND failures "quorvex.dll does not import yelk.dll")
elseif(NOT yelk_block MATCHES "Symbol:  \\(18\\)" OR yelk_block MATCHES "yelk_write")
  list(APPEND failures "yelk.dll is not imported by ordinal 18 alone:\n${yelk_block}")
endif()

read_tables(${YELK} imports yelk_imports)
quorvex_check_imports(yelk.dll "${yelk_imports}" "${import_prefix}" "${system_dlls}")

# ---- yelk.dll's exports -----------------------------------------------------------------
# Exactly as yelk.def gives them: each call at its ordinal, by name unless
# NONAME; yelk_write at 18 without a name.
read_tables(${YELK} exports yelk_exports)
if(NOT yelk_exports MATCHES "Ordinal: 18\n  Name: \n")
  list(APPEND failures "yelk.dll does not export ordinal 18 without a name")
endif()
if(yelk_exports MATCHES "Name: yelk_write")
  list(APPEND failures "yelk.dll exports yelk_write by name")
endif()
file(STRINGS ${YELK_DEF} def_lines REGEX "^[ \t]+[A-Za-z_0-9]+[ \t]+@[0-9]+")
foreach(line IN LISTS def_lines)
  string(REGEX MATCH "^[ \t]+([A-Za-z_0-9]+)[ \t]+@([0-9]+)([ \t]+NONAME)?" entry "${line}")
  set(name ${CMAKE_MATCH_1})
  set(ordinal ${CMAKE_MATCH_2})
  set(shown "${name}")
  if(CMAKE_MATCH_3)
    set(shown "")
  endif()
  if(NOT yelk_exports MATCHES "Ordinal: ${ordinal}\n  Name: ${shown}\n")
    list(APPEND failures "yelk.dll does not export ${name} at ordinal ${ordinal} as yelk.def says")
  endif()
endforeach()

quorvex_script_report(failures "${DLL}")
list(LENGTH expected checked)
message(STATUS "quorvex.dll exports the ${checked} Microsoft-mangled members and vftables checked, imports "
               "yelk.dll ordinal 18; yelk.dll exports ordinal 18 without a name; both import system DLLs only")
