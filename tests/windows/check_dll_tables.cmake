# Checks the import and export tables of quorvex.dll:
#   - it imports yelk.dll, and binds yelk_write by ordinal 18, not by name;
#   - it exports the members of Thread, ThreadLoop, ThreadLoopForIO and
#     ThreadPool that applications call, and their virtual tables.
# Run as: cmake -DOBJDUMP=... -DCXXFILT=... -DDLL=.../quorvex.dll -P check_dll_tables.cmake
foreach(var OBJDUMP CXXFILT DLL)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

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
endif()

set(expected
  "quorvex::Thread::Thread()"
  "quorvex::Thread::~Thread()"
  "quorvex::Thread::Start()"
  "quorvex::Thread::Wait()"
  "vtable for quorvex::Thread"
  "quorvex::ThreadLoop::ThreadLoop()"
  "quorvex::ThreadLoop::~ThreadLoop()"
  "quorvex::ThreadLoop::Start()"
  "quorvex::ThreadLoop::Wait(bool)"
  "quorvex::ThreadLoop::PostTask(quorvex::Task*, bool)"
  "quorvex::ThreadLoop::PostDelayTask(quorvex::Task*, unsigned long)"
  "quorvex::ThreadLoop::PostIdleTask(quorvex::Task*)"
  "quorvex::ThreadLoop::GetTaskCount()"
  "quorvex::ThreadLoop::ClearTask()"
  "quorvex::ThreadLoop::CreateLoop()"
  "vtable for quorvex::ThreadLoop"
  "quorvex::ThreadLoopForIO::ThreadLoopForIO()"
  "quorvex::ThreadLoopForIO::~ThreadLoopForIO()"
  "quorvex::ThreadLoopForIO::RegisterIOHandle(void*, quorvex::ThreadLoopForIO::IOContext*)"
  "quorvex::ThreadLoopForIO::CreateLoop()"
  "vtable for quorvex::ThreadLoopForIO"
  "quorvex::ThreadPool::ThreadPool()"
  "quorvex::ThreadPool::~ThreadPool()"
  "quorvex::ThreadPool::Start()"
  "quorvex::ThreadPool::Waitall(bool)"
  "quorvex::ThreadPool::SetMaxThreadSize(unsigned int)"
  "quorvex::ThreadPool::PostTask(quorvex::Task*, bool)"
  "quorvex::ThreadPool::AbortTask(void*)"
  "quorvex::ThreadPool::ClearTask()"
  "vtable for quorvex::ThreadPool"
  "quorvex::Task::~Task()"
  "typeinfo for quorvex::Task")
foreach(symbol IN LISTS expected)
  string(FIND "${exports}" "] ${symbol}\n" found)
  if(found LESS 0)
    list(APPEND failures "not exported: ${symbol}")
  endif()
endforeach()

if(failures)
  string(REPLACE ";" "\n" report "${failures}")
  message(FATAL_ERROR "${DLL}:\n${report}")
endif()
message(STATUS "${DLL}: imports yelk.dll ordinal 18, exports the four classes")
