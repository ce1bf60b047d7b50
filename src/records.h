// Every log record the library writes, in one table: level, source file,
// line, qualified function name and message. Source, line and function are
// fixed values that identify the record; they are not __FILE__/__LINE__.
// Each record goes to yelk with the module tag "THREAD" and the format
// "<%s [%d] - %s> " followed by its message; the first three arguments fill
// that prefix, the message's own arguments follow.
#ifndef QUORVEX_PLATFORM_RECORDS_H
#define QUORVEX_PLATFORM_RECORDS_H

#include "yelk.h"

// X(id, level, source, line, function, message)
#define QUORVEX_RECORDS(X)                                                                                                      \
    X(ThreadCreateFailed, YELK_LEVEL_FAILURE, ".\\basethread", 59, "quorvex::ThreadImpl::Start",                                \
      "<ThreadImpl CreateThread failed %d>")                                                                                    \
    X(NewThreadImplFailed, YELK_LEVEL_FAILURE, ".\\quorvex", 26, "quorvex::Thread::Thread", "<new ThreadImpl failed>")          \
    X(NewThreadLoopImplFailed, YELK_LEVEL_FAILURE, ".\\quorvex", 166, "quorvex::ThreadLoop::ThreadLoop",                        \
      "<new ThreadLoopImpl failed>")                                                                                            \
    X(NewLoopPumpDefaultFailed, YELK_LEVEL_FAILURE, ".\\quorvex", 196, "quorvex::ThreadLoop::CreateLoop",                       \
      "<new CLoopPumpDefault failed>")                                                                                          \
    X(NewLoopPumpForIOFailed, YELK_LEVEL_FAILURE, ".\\quorvex", 286, "quorvex::ThreadLoopForIO::CreateLoop",                    \
      "<new CLoopPumpForIO failed>")                                                                                            \
    X(LoopStartFailed, YELK_LEVEL_FAILURE, ".\\threadloopImpl", 31, "quorvex::ThreadLoopImpl::Start",                           \
      "<ThreadLoopImpl start failed >")                                                                                         \
    X(LoopPostTaskNewFailed, YELK_LEVEL_FAILURE, ".\\threadloopImpl", 90, "quorvex::ThreadLoopImpl::PostTask",                  \
      "<ThreadLoopImpl PostTask new failed >")                                                                                  \
    X(LoopPostDelayTaskNewFailed, YELK_LEVEL_FAILURE, ".\\threadloopImpl", 112, "quorvex::ThreadLoopImpl::PostDelayTask",       \
      "<ThreadLoopImpl PostDelayTask new failed >")                                                                             \
    X(LoopPostIdleTaskNewFailed, YELK_LEVEL_FAILURE, ".\\threadloopImpl", 133, "quorvex::ThreadLoopImpl::PostIdleTask",         \
      "<ThreadLoopImpl PostIdleTask new failed >")                                                                              \
    X(PortCreateFailed, YELK_LEVEL_FAILURE, ".\\LoopPump", 86, "CLoopPumpForIO::CLoopPumpForIO",                                \
      "<CLoopPumpForIO CreateIoCompletionPort failed %d>")                                                                      \
    X(WakePostFailed, YELK_LEVEL_FAILURE, ".\\LoopPump", 206, "CLoopPumpForIO::ScheduleTask",                                   \
      "<ScheduleTask PostQueuedCompletionStatus failed %d>")                                                                    \
    X(PortAssociateFailed, YELK_LEVEL_FAILURE, ".\\LoopPump", 224, "CLoopPumpForIO::RegisterIOHandler",                         \
      "<RegisterIOHandler CreateIoCompletionPort failed %d>")                                                                   \
    X(PortBackendSettingUnknown, YELK_LEVEL_WARNING, ".\\port_posix", 242, "quorvex::kernel::PortCreate",                       \
      "<PortCreate QUORVEX_PORT_BACKEND=%.64s is neither epoll nor io_uring: ignored>")                                         \
    X(PoolWorkerStartFailed, YELK_LEVEL_FAILURE, ".\\threadpoolImpl", 34, "quorvex::ThreadPoolImpl::Start",                     \
      "<ThreadPoolImpl ThreadImpl start failed >")                                                                              \
    X(PoolNewWorkerFailed, YELK_LEVEL_FAILURE, ".\\threadpoolImpl", 40, "quorvex::ThreadPoolImpl::Start",                       \
      "<ThreadPoolImpl new ThreadImpl failed >")                                                                                \
    X(PoolPostTaskNewFailed, YELK_LEVEL_FAILURE, ".\\threadpoolImpl", 147, "quorvex::ThreadPoolImpl::PostTask",                 \
      "<ThreadPoolImpl PostTask New Failed>")                                                                                   \
    X(PoolPostTaskTrace, YELK_LEVEL_TRACE, ".\\threadpoolImpl", 151, "quorvex::ThreadPoolImpl::PostTask",                       \
      "<ThreadPoolImpl PostTask %p bWait=%s>")                                                                                  \
    X(NewLoopTimerFailed, YELK_LEVEL_FAILURE, ".\\timer_queue", 241, "quorvex::LoopTimer::LoopTimer", "<new LoopTimer failed>") \
    X(AcceptResourcesExhausted, YELK_LEVEL_WARNING, ".\\net", 750, "quorvex::net::ListenerImpl::RetryLater",                    \
      "<Listener accept failed %d: out of descriptors or memory, retried every 100 ms until one succeeds>")

namespace quorvex {

enum class Record {
#define QUORVEX_RECORD_ID(id, level, source, line, function, message) id,
    QUORVEX_RECORDS(QUORVEX_RECORD_ID)
#undef QUORVEX_RECORD_ID
};

struct RecordInfo {
    int level;
    const char* source;
    int line;
    const char* function;
    const char* format;
};

constexpr RecordInfo kRecords[] = {
#define QUORVEX_RECORD_INFO(id, level, source, line, function, message) \
    {level, source, line, function, "<%s [%d] - %s> " message},
    QUORVEX_RECORDS(QUORVEX_RECORD_INFO)
#undef QUORVEX_RECORD_INFO
};

constexpr const char kLogModule[] = "THREAD";

// Writes one record with its message's arguments. Never called with a lock
// of the library held. Never throws: records are written on the failure
// paths of posts, which must return their own result. yelk_write does not
// throw; the catch keeps that true with any yelk the program loads.
template <typename... Args>
inline void WriteRecord(Record id, Args... args) noexcept {
    const RecordInfo& record = kRecords[static_cast<int>(id)];
    try {
        yelk_write(record.level, kLogModule, record.format, record.source, record.line, record.function, args...);
    } catch (...) {
    }
}

}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_RECORDS_H
