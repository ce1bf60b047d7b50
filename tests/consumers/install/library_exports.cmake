# What the shipped library exports, shared by the checks of the ELF dynamic
# symbol table (check_so_exports.cmake) and of the DLL's export table
# (tests/platform/win32/check_dll_tables.cmake). Names are demangled.

# The members of the four classes and of Task that applications call, their
# virtual tables, and the free functions beside them (the inline calls of
# quorvex_fn.h and quorvex_io.h rest on the last two): every build exports at
# least these.
set(QUORVEX_EXPECTED_EXPORTS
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
  "quorvex::SetIOTraceLine(bool)"
  "quorvex::IsLoopThread(quorvex::ThreadLoop const&)"
  "quorvex::io::detail::LoopPortKind(quorvex::ThreadLoopForIO*)"
  "quorvex::metrics::Snapshot(quorvex::ThreadLoop const&, quorvex::metrics::LoopMetrics*)"
  "quorvex::metrics::Snapshot(quorvex::ThreadPool const&, quorvex::metrics::PoolMetrics*, quorvex::metrics::ThreadMetrics*, unsigned int)"
  "quorvex::timeline::Start(unsigned int, char const*)"
  "quorvex::timeline::Stop()"
  "quorvex::timeline::IsOn()"
  "quorvex::timeline::WriteJson(char const*)"
  "quorvex::timeline::WriteHtml(char const*)"
  "quorvex::timeline::DroppedThreads()"
  "quorvex::timeline::detail::LabelNextPost(char const*)"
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

# quorvex_check_exports(FILE NAMES ALLOWED OUT): appends to the list named
# OUT one failure per expected export missing from the list named NAMES, and one
# per name that matches neither the namespace quorvex (its functions and
# objects, and the virtual tables and type infos of its classes) nor the
# regular expression ALLOWED (empty: nothing else is allowed).
function(quorvex_check_exports file names_var allowed out)
  set(names ${${names_var}})
  set(found ${${out}})
  foreach(symbol IN LISTS QUORVEX_EXPECTED_EXPORTS)
    if(NOT symbol IN_LIST names)
      list(APPEND found "${file} does not export ${symbol}")
    endif()
  endforeach()
  foreach(name IN LISTS names)
    if(name MATCHES "^((vtable|typeinfo|typeinfo name) for )?quorvex::")
      continue()
    endif()
    if(NOT allowed STREQUAL "" AND name MATCHES "${allowed}")
      continue()
    endif()
    list(APPEND found "${file} exports ${name}, which is not part of the library's interface")
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()
