// The record of one operation of the Linux completion port (or one posted
// packet) and the FIFO the port queues it on; port_posix_operations.cpp
// keeps each thread's cache of records.
//
// Ownership. An Operation belongs to its port from submission until it is
// dequeued or discarded; over the same span the caller's buffer and
// Overlapped belong to the kernel (io_uring) or to the port (epoll).
#ifndef QUORVEX_PLATFORM_PORT_POSIX_OPERATION_H
#define QUORVEX_PLATFORM_PORT_POSIX_OPERATION_H

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

#include "platform/linux/port_posix.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

using detail::IoKind;

enum class FileKind : uint8_t {
    kSocket,   // recv/send; writes never raise SIGPIPE
    kRegular,  // regular files and block devices: the Overlapped offset applies
    kStream,   // pipes, terminals, character devices: the offset is ignored
};

struct FdEntry;
struct Operation {
    Operation* prev = nullptr;        // the port's in-flight list
    Operation* next = nullptr;
    Operation* queue_next = nullptr;  // the ready queue or a descriptor's wait list
    bool posted = false;              // a packet of PortPost, not an operation
    bool connecting = false;          // epoll: connect(2) answered EINPROGRESS
    bool cancel_requested = false;    // io_uring: a cancel request was submitted
    bool waits_readiness = false;     // io_uring: a socket read parked in the readiness set
    bool cancel_wanted = false;       // io_uring: another thread asked the dequeuer to cancel it
    bool wait_first = false;          // io_uring: handed off, to wait for data or room before it tries
    IoKind kind = IoKind::kRead;
    FileKind file_kind = FileKind::kStream;
    int fd = -1;
    FdEntry* entry = nullptr;  // io_uring: the slot of fd when the operation was submitted
    Overlapped* overlapped = nullptr;
    uintptr_t key = 0;
    void* buffer = nullptr;
    uint32_t length = 0;
    int64_t offset = -1;
    void** accepted = nullptr;
    sockaddr_storage address;
    socklen_t address_length = 0;
    // Bytes transferred (or the accepted descriptor) when >= 0, -errno when
    // the operation failed; the byte count of a posted packet.
    int64_t result = 0;
};

// A FIFO list through Operation::queue_next.
class OperationQueue {
public:
    bool Empty() const { return head_ == nullptr; }
    size_t Size() const { return size_; }
    void Push(Operation* op) {
        op->queue_next = nullptr;
        if (tail_ != nullptr) tail_->queue_next = op; else head_ = op;
        tail_ = op;
        ++size_;
    }
    Operation* Front() const { return head_; }
    Operation* Back() const { return tail_; }
    Operation* Pop() {
        Operation* op = head_;
        if (op == nullptr) return nullptr;
        head_ = op->queue_next;
        if (head_ == nullptr) tail_ = nullptr;
        op->queue_next = nullptr;
        --size_;
        return op;
    }
    // Unlinks op wherever it is; false when it is not queued here. Linear,
    // used only on failure paths.
    bool Remove(Operation* op) {
        Operation* previous = nullptr;
        for (Operation* at = head_; at != nullptr; previous = at, at = at->queue_next) {
            if (at != op) continue;
            if (previous != nullptr) previous->queue_next = at->queue_next; else head_ = at->queue_next;
            if (tail_ == at) tail_ = previous;
            at->queue_next = nullptr;
            --size_;
            return true;
        }
        return false;
    }

private:
    Operation* head_ = nullptr;
    Operation* tail_ = nullptr;
    size_t size_ = 0;
};

// Operation records come from a small cache of the calling thread, so that
// a loop thread that starts operations in its completion handlers reuses the
// records of the operations it has just dequeued instead of allocating. Null
// when memory runs out.
Operation* NewOperation();
// Returns a record to the calling thread's cache (or to the heap when the
// cache is full). Any thread.
void FreeOperation(Operation* op);

// Frees an operation whose packet will never be dequeued; an accepted
// descriptor that nobody will receive is closed.
void Discard(Operation* op);

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_PORT_POSIX_OPERATION_H
