// The records and queues both backends of the Linux completion port use:
// the operation records of each thread's cache, the port's references, its
// in-flight list and its ready queue.
#include <unistd.h>

#include <atomic>
#include <new>

#include "platform/linux/port_posix_backend.h"
#include "platform/linux/port_posix_operation.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

namespace {

// The records a thread has freed, for its next operations. A thread that
// only dequeues (or only starts) keeps at most kCachedOperations; the rest
// go back to the heap.
constexpr int kCachedOperations = 64;

struct OperationCache {
    Operation* head = nullptr;
    int count = 0;
    ~OperationCache() {
        while (Operation* op = head) {
            head = op->queue_next;
            delete op;
        }
    }
};

thread_local OperationCache operation_cache;

}  // namespace

Operation* NewOperation() {
    OperationCache& cache = operation_cache;
    Operation* op = cache.head;
    if (op == nullptr) return new (std::nothrow) Operation;
    cache.head = op->queue_next;
    --cache.count;
    // A fresh record of default members; the address is left as it is, since
    // only a connect reads it, after filling it.
    op->~Operation();
    return new (op) Operation;
}

void FreeOperation(Operation* op) {
    OperationCache& cache = operation_cache;
    if (cache.count >= kCachedOperations) {
        delete op;
        return;
    }
    op->queue_next = cache.head;
    cache.head = op;
    ++cache.count;
}

void Retain(Port* port) { port->references.fetch_add(1, std::memory_order_relaxed); }

void Release(Port* port) {
    if (port->references.fetch_sub(1, std::memory_order_acq_rel) == 1) delete port;
}

void LinkInFlight(Port* port, Operation* op) {
    op->prev = nullptr;
    op->next = port->in_flight;
    if (port->in_flight != nullptr) port->in_flight->prev = op;
    port->in_flight = op;
    ++port->in_flight_count;
}

void UnlinkInFlight(Port* port, Operation* op) {
    if (op->prev != nullptr) op->prev->next = op->next; else port->in_flight = op->next;
    if (op->next != nullptr) op->next->prev = op->prev;
    op->prev = op->next = nullptr;
    --port->in_flight_count;
}

int QueueReadyLocked(Port* port, Operation* op) {
    port->ready.Push(op);
    port->ready_hint.store(true, std::memory_order_release);
    if (!port->dequeuer_sleeping) return 0;
    port->dequeuer_sleeping = false;
    return port->WakeLocked();
}

Operation* PopReadyLocked(Port* port) {
    Operation* op = port->ready.Pop();
    if (port->ready.Empty()) port->ready_hint.store(false, std::memory_order_relaxed);
    return op;
}

void Discard(Operation* op) {
    if (!op->posted && op->kind == IoKind::kAccept && op->result >= 0) close(int(op->result));
    FreeOperation(op);
}

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
