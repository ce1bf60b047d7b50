// The exported interface objects: thin owners of one implementation each.
// A constructor that cannot build its implementation leaves an inert
// object; no constructor or destructor lets an exception out.
#include "quorvex.h"

#include <new>

#include "LoopPump.h"
#include "quorvex_metrics.h"
#include "basethread.h"
#include "records.h"
#include "threadloopImpl.h"
#include "threadpoolImpl.h"

namespace quorvex {

namespace {

// Creates a pump of the loop's kind and installs it in place of the finished
// pump of an earlier run, which it destroys. Without a new pump (failure
// recorded) Start fails and posts stay queued for a later Start.
template <typename Pump>
void InstallNewPump(ThreadLoopImpl* impl, Record failure) {
    if (impl == nullptr) return;
    CLoopPump* pump = nullptr;
    try {
        pump = new Pump;
    } catch (...) {
        WriteRecord(failure);
    }
    impl->InstallPump(pump);
}

}  // namespace

Task::~Task() noexcept(false) {}

// ---- Thread -------------------------------------------------------------------

Thread::Thread() : impl(new (std::nothrow) ThreadImpl) {
    if (impl == nullptr) WriteRecord(Record::NewThreadImplFailed);
}

Thread::~Thread() {
    if (impl == nullptr) return;
    try {
        delete impl;  // joins a recorded thread
    } catch (...) {
    }
    impl = nullptr;
}

bool Thread::Start() {
    if (impl == nullptr) return false;
    return impl->Start(ThreadEntryTrampoline, this);
}

void Thread::Wait() {
    if (impl != nullptr) impl->Join();
}

// ---- ThreadLoop -----------------------------------------------------------------

ThreadLoop::ThreadLoop() : impl(nullptr) {
    try {
        impl = new ThreadLoopImpl;
    } catch (...) {
        impl = nullptr;
        WriteRecord(Record::NewThreadLoopImplFailed);
    }
}

ThreadLoop::~ThreadLoop() {
    if (impl == nullptr) return;
    try {
        delete impl;  // stops and joins a loop that still runs
    } catch (...) {
    }
    impl = nullptr;
}

bool ThreadLoop::Start() {
    if (impl == nullptr) return false;
    // A running loop keeps its pump: a second one would never be looked at.
    if (impl->IsRunning()) return true;
    CreateLoop();
    // Without a pump the thread would end at once: report the failure, which
    // CreateLoop has recorded, and leave the loop to a later Start.
    if (impl->CurrentPump() == nullptr) return false;
    if (impl->Start()) return true;
    // The pump stays installed for posts, which a later Start runs; its own
    // run will never come, and it says so to start calls of its handles.
    impl->CurrentPump()->Abandon();
    return false;
}

void ThreadLoop::Wait(bool discard) {
    if (impl != nullptr) impl->Wait(discard);
}

void ThreadLoop::PostTask(Task* task, bool wait) {
    if (impl != nullptr) impl->PostTask(task, wait);
}

void ThreadLoop::PostDelayTask(Task* task, unsigned long milliseconds) {
    if (impl != nullptr) impl->PostDelayTask(task, milliseconds);
}

void ThreadLoop::PostIdleTask(Task* task) {
    if (impl != nullptr) impl->PostIdleTask(task);
}

bool ThreadLoop::TryPostTask(Task* task) { return impl != nullptr && impl->PostTask(task, false); }

bool ThreadLoop::TryPostDelayTask(Task* task, unsigned long milliseconds) {
    return impl != nullptr && impl->PostDelayTask(task, milliseconds);
}

bool ThreadLoop::TryPostIdleTask(Task* task) { return impl != nullptr && impl->PostIdleTask(task); }

unsigned int ThreadLoop::GetTaskCount() { return impl != nullptr ? impl->GetTaskCount() : 0; }

void ThreadLoop::ClearTask() {
    if (impl != nullptr) impl->ClearTask();
}

void ThreadLoop::CreateLoop() { InstallNewPump<CLoopPumpDefault>(impl, Record::NewLoopPumpDefaultFailed); }

// The one reader of a loop's implementation for the free calls on a loop.
struct LoopInternals {
    static ThreadLoopImpl* Impl(const ThreadLoop& loop) { return loop.impl; }
};

bool IsLoopThread(const ThreadLoop& loop) {
    const ThreadLoopImpl* impl = LoopInternals::Impl(loop);
    return impl != nullptr && impl->IsLoopThread();
}

bool metrics::Snapshot(const ThreadLoop& loop, LoopMetrics* out) {
    if (out == nullptr) return false;
    ThreadLoopImpl* impl = LoopInternals::Impl(loop);
    if (impl == nullptr) {
        *out = LoopMetrics();
        return false;
    }
    impl->Snapshot(out);
    return true;
}

// ---- ThreadLoopForIO -----------------------------------------------------------

ThreadLoopForIO::IOHandler::~IOHandler() {}

ThreadLoopForIO::ThreadLoopForIO() {}

ThreadLoopForIO::~ThreadLoopForIO() {}

void ThreadLoopForIO::CreateLoop() { InstallNewPump<CLoopPumpForIO>(impl, Record::NewLoopPumpForIOFailed); }

void ThreadLoopForIO::RegisterIOHandle(void* handle, IOContext* context) {
    if (impl == nullptr) return;
    // Without the loop's lock: a task destructor that ClearTask runs may
    // register a handle.
    CLoopPump* pump = impl->CurrentPump();
    if (pump == nullptr) return;
    // This loop's CreateLoop installs no other kind of pump.
    static_cast<CLoopPumpForIO*>(pump)->RegisterIOHandler(handle, context);
}

// Declared in quorvex_io.h, which needs the platform's OVERLAPPED and so is
// not included here. Returns the values of io::PortBackend.
namespace io {
namespace detail {
QUORVEX_API int LoopPortKind(ThreadLoopForIO* loop);
}  // namespace detail
}  // namespace io

int io::detail::LoopPortKind(ThreadLoopForIO* loop) {
    ThreadLoopImpl* impl = loop != nullptr ? LoopInternals::Impl(*loop) : nullptr;
    if (impl == nullptr) return 0;
    // Like RegisterIOHandle: callers never overlap Start or destruction.
    CLoopPump* pump = impl->CurrentPump();
    if (pump == nullptr) return 0;
    // This loop's CreateLoop installs no other kind of pump.
    return kernel::PortKind(static_cast<CLoopPumpForIO*>(pump)->Port());
}

// ---- ThreadPool --------------------------------------------------------------------

ThreadPool::ThreadPool() : impl(nullptr) {
    try {
        impl = new ThreadPoolImpl;
        if (!impl->Usable()) {
            delete impl;
            impl = nullptr;
        }
    } catch (...) {
        impl = nullptr;
    }
}

ThreadPool::~ThreadPool() {
    if (impl == nullptr) return;
    try {
        delete impl;  // stops and joins every worker
    } catch (...) {
    }
    impl = nullptr;
}

bool ThreadPool::Start() { return impl != nullptr && impl->Start(); }

void ThreadPool::Waitall(bool clear) {
    if (impl != nullptr) impl->Waitall(clear);
}

void ThreadPool::SetMaxThreadSize(unsigned int size) {
    if (impl != nullptr) impl->SetMaxThreadSize(size == 0 ? 10 : size);
}

void* ThreadPool::PostTask(Task* task, bool wait) { return impl != nullptr ? impl->PostTask(task, wait) : nullptr; }

bool ThreadPool::AbortTask(void* handle) { return impl != nullptr && impl->AbortTask(handle); }

void ThreadPool::ClearTask() {
    if (impl != nullptr) impl->ClearTask();
}

// The one reader of a pool's implementation for the free calls on a pool.
struct PoolInternals {
    static ThreadPoolImpl* Impl(const ThreadPool& pool) { return pool.impl; }
};

bool metrics::Snapshot(const ThreadPool& pool, PoolMetrics* out, ThreadMetrics* workers, unsigned capacity) {
    if (out == nullptr) return false;
    ThreadPoolImpl* impl = PoolInternals::Impl(pool);
    if (impl == nullptr) {
        *out = PoolMetrics();
        for (size_t i = 0; workers != nullptr && i < capacity; ++i) workers[i] = ThreadMetrics();
        return false;
    }
    impl->Snapshot(out, workers, capacity);
    return true;
}

}  // namespace quorvex
