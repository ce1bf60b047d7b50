// ThreadImpl and the trampolines through which every library thread enters.
#include "basethread.h"

#include "records.h"
#include "quorvex.h"

namespace quorvex {

namespace {

// The runtime library's entry routine: arg is the ThreadImpl being started.
uint32_t ThreadImplEntry(void* arg) {
    if (arg != nullptr) static_cast<ThreadImpl*>(arg)->Run();
    return 0;
}

}  // namespace

uint32_t ThreadEntryTrampoline(void* arg) {
    if (arg != nullptr) static_cast<Thread*>(arg)->Run();
    return 0;
}

ThreadImpl::~ThreadImpl() {
    Join();
    callback = nullptr;
    callback_arg = nullptr;
}

void ThreadImpl::Run() {
    if (callback != nullptr) callback(callback_arg);
}

bool ThreadImpl::Start(OVX_ThreadRoutine new_callback, void* new_callback_arg) {
    if (thread_handle != nullptr) return true;
    // Stored before the thread exists, so the new thread always finds them.
    callback = new_callback;
    callback_arg = new_callback_arg;
    thread_handle = OVX_Thread_Create(ThreadImplEntry, this, 0, 0, 0, 0);
    if (thread_handle == nullptr) {
        WriteRecord(Record::ThreadCreateFailed, int(OVX_GetLastError()));
    }
    return thread_handle != nullptr;
}

void ThreadImpl::Join() {
    if (thread_handle == nullptr) return;
    OVX_Thread_Wait(thread_handle);
    thread_handle = nullptr;
}

}  // namespace quorvex
