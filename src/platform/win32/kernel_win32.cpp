// The kernel services of kernel.h on Win32: each function forwards to the
// call it is named after, with the arguments the portable code relies on.
// The additions are the failure switch consulted before each creation,
// association and post, which fails the call with the armed code as the
// thread's last error, and one error code that a dequeue reports under the
// name quorvex_io.h promises (see PortDequeue).
#include "platform/kernel.h"

#include <windows.h>

#include "platform/fault.h"
#include "platform/ovx.h"

namespace quorvex {
namespace kernel {

namespace {

// Reports an injected failure the way the real call reports its own.
bool Injected(fault::Site site) {
    int32_t error = 0;
    if (!fault::Hit(site, &error)) return false;
    SetLastError(static_cast<DWORD>(error));
    return true;
}

// A null port fails every port call at once. The check is explicit because
// CreateIoCompletionPort given a null port would create a new one.
bool NullPort(PortHandle port) {
    if (port != nullptr) return false;
    SetLastError(ERROR_INVALID_HANDLE);
    return true;
}

}  // namespace

// ---- Events -------------------------------------------------------------------

const bool kWakeOneWaiterPerSignal = false;
const bool kSpinBeforePortSleep = false;

EventHandle EventCreate(bool manual_reset, bool initially_signalled) {
    if (Injected(fault::kEventCreate)) return nullptr;
    return CreateEventA(nullptr, manual_reset ? TRUE : FALSE, initially_signalled ? TRUE : FALSE,
                        nullptr);
}

void EventSet(EventHandle event) { SetEvent(event); }

void EventReset(EventHandle event) { ResetEvent(event); }

uint32_t EventWait(EventHandle event, uint32_t milliseconds) {
    return WaitForSingleObject(event, milliseconds);
}

const bool kPreciseTimedWaits = false;

uint32_t EventWaitUntil(EventHandle event, int64_t deadline) {
    const int64_t now = OVX_TimeNow();
    int64_t milliseconds = deadline > now ? (deadline - now) / 1000 : 0;
    if (milliseconds > int64_t(kLongestFiniteWait)) milliseconds = kLongestFiniteWait;
    return WaitForSingleObject(event, DWORD(milliseconds));
}

void EventClose(EventHandle event) { CloseHandle(event); }

// ---- Completion port ----------------------------------------------------------

PortHandle PortCreate() {
    if (Injected(fault::kPortCreate)) return nullptr;
    return CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
}

bool PortAssociate(PortHandle port, void* handle, uintptr_t key) {
    if (NullPort(port) || Injected(fault::kPortAssociate)) return false;
    return CreateIoCompletionPort(handle, port, key, 1) != nullptr;
}

bool PortPost(PortHandle port, uint32_t bytes, uintptr_t key, Overlapped* overlapped) {
    if (NullPort(port) || Injected(fault::kPortPost)) return false;
    return PostQueuedCompletionStatus(port, bytes, key, overlapped) != FALSE;
}

// ERROR_HANDLES_CLOSED, which the MinGW headers do not name.
constexpr DWORD kHandlesClosed = 676;

bool PortDequeue(PortHandle port, uint32_t* bytes, uintptr_t* key, Overlapped** overlapped,
                 uint32_t milliseconds) {
    DWORD transferred = 0;
    ULONG_PTR completion_key = 0;
    LPOVERLAPPED record = nullptr;
    const BOOL ok = !NullPort(port) &&
                    GetQueuedCompletionStatus(port, &transferred, &completion_key, &record, milliseconds);
    // An operation ended because its handle was closed is one cut off by
    // io::Close, which quorvex_io.h reports as ERROR_OPERATION_ABORTED. The
    // system may say ERROR_HANDLES_CLOSED instead (Wine does, for a socket
    // operation that closesocket ends), and a handler would take its 0 bytes
    // for the end of the stream.
    if (!ok && record != nullptr && GetLastError() == kHandlesClosed) SetLastError(ERROR_OPERATION_ABORTED);
    *bytes = transferred;
    *key = completion_key;
    *overlapped = record;
    return ok != FALSE;
}

// Completion ports wait in whole milliseconds: those left, truncated.
bool PortDequeueUntil(PortHandle port, uint32_t* bytes, uintptr_t* key, Overlapped** overlapped,
                      int64_t deadline) {
    const int64_t now = OVX_TimeNow();
    int64_t milliseconds = deadline > now ? (deadline - now) / 1000 : 0;
    if (milliseconds > int64_t(kLongestFiniteWait)) milliseconds = kLongestFiniteWait;
    return PortDequeue(port, bytes, key, overlapped, uint32_t(milliseconds));
}

// Win32 starts every overlapped operation in its start call.
void PortSubmitHeld(PortHandle) {}
void PortSubmitHeldIfPosted(PortHandle) {}

// Win32 queues a handle's completions to its port whatever the port's
// owner does; operations started on the handle cannot be refused here.
void PortRefuseNewOperations(PortHandle) {}

void PortClose(PortHandle port) { CloseHandle(port); }

int PortKind(PortHandle port) { return port != nullptr ? 1 : 0; }

// ---- Misc ---------------------------------------------------------------------

uint32_t LastError() { return GetLastError(); }

long AtomicExchange(volatile long* target, long value) { return InterlockedExchange(target, value); }

}  // namespace kernel
}  // namespace quorvex
