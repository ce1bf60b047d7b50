// ThreadImpl: one thread of the runtime library together with the callback it
// runs. Every thread of the library belongs to one: a Thread's, a loop's
// (through its Thread base) or a pool worker's.
//
//   state           Start                          join
//   without thread  create; true, or false+record  nothing
//   recorded        true, nothing else             wait for the end -> without
//
// A recorded thread stays recorded after it ended by itself, until joined.
// Start, join and destruction come from one controlling thread; the new
// thread reads only callback and callback_arg, written before it starts.
#ifndef QUORVEX_BASETHREAD_H
#define QUORVEX_BASETHREAD_H

#include <cstdint>

#include "platform/ovx.h"

namespace quorvex {

class ThreadImpl {
public:
    ThreadImpl() = default;
    // Joins a recorded thread, then clears the fields.
    virtual ~ThreadImpl();

    // On the new thread: calls callback(callback_arg) when a callback is set.
    virtual void Run();

    // Starts a thread running callback(callback_arg) unless one is recorded.
    // Returns true when a thread is recorded afterwards; writes the record
    // "<ThreadImpl CreateThread failed %d>" when creation fails.
    bool Start(OVX_ThreadRoutine callback, void* callback_arg);

    // Waits for the recorded thread to end and forgets it; nothing if none.
    void Join();

    bool HasThread() const { return thread_handle != nullptr; }

    ThreadImpl(const ThreadImpl&) = delete;
    ThreadImpl& operator=(const ThreadImpl&) = delete;

private:
    OVX_ThreadHandle thread_handle = nullptr;
    OVX_ThreadRoutine callback = nullptr;
    void* callback_arg = nullptr;
};

// The callback that runs a Thread's body: arg is the Thread.
uint32_t ThreadEntryTrampoline(void* arg);

}  // namespace quorvex

#endif  // QUORVEX_BASETHREAD_H
