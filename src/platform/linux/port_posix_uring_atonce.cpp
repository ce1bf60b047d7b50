// The io_uring backend: operations the dequeuing thread finishes at once
// (socket writes, and socket reads that find data: when a read is tried at
// once is told in port_posix_uring_readiness.cpp), and their continuations.
//
// Writes at once. A socket write that the dequeuing thread starts while it
// has no other completion to dispatch and nothing held, and no other write
// of that socket is in the ring nor waits to be handed to it, is tried at
// once with a non-blocking send(2): what the socket takes completes the
// operation, with a packet queued behind the completions the ring has
// already finished, as a ring entry that finished at once would be. Only a
// socket that takes nothing sends the write into the ring, where it waits
// for room first. This spares a lone echo the ring's round trip for its
// answer; while completions wait, writes stay in the ring's batches, which
// reach their peers in bursts (fewer wake-ups of a peer that reads several
// connections): at hundreds of connections that costs a fifth less CPU
// per echo than a send(2) each. Within a burst of continuations (below) a
// write is tried at once whatever waits.
//
// Continuations. An operation that the dequeuing thread finishes at once
// (the writes and reads above) is its continuation, handed out ahead of the
// reaped completions under the policy of port_posix_continuations.h. A
// posted packet waits whenever the port's ready queue holds one; at the end
// of a full chain what this thread holds leaves, and the ring is looked at.
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "platform/linux/port_posix_syscalls.h"
#include "platform/linux/port_posix_uring.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

void UringPort::FinishedAtOnce(Operation* op) {
    // Behind every completion the ring holds already.
    ReapBehindHeld();
    if (continuations.Offer(op)) return;
    PushFinished(op);
}

Operation* UringPort::NextContinuation() {
    // A posted packet waits in the port's ready queue, which goes before
    // reaped.
    Operation* behind;
    bool chain_ended;
    Operation* op = continuations.Take([this] { return ready_hint.load(std::memory_order_acquire); }, &behind,
                                       &chain_ended);
    if (op != nullptr || behind == nullptr) return op;
    // Its turn is over: behind the others, and behind what the ring has
    // finished meanwhile. At the end of a chain what this thread holds
    // leaves, so that a chain keeps neither the ring unread nor the
    // operations this thread started on other descriptors from the kernel.
    PushFinished(behind);
    if (chain_ended) {
        {
            std::lock_guard<std::mutex> guard(lock);
            SubmitHeldLocked();
        }
        Reap();
    }
    return nullptr;
}

bool UringPort::SendAtOnce(Operation* op) {
    const ssize_t sent = SendToSocket(op->fd, op->buffer, op->length, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return false;
    op->result = sent >= 0 ? int64_t(sent) : -int64_t(errno);
    FinishedAtOnce(op);
    return true;
}

bool UringPort::ReceiveAtOnce(FdEntry* entry, Operation* op) {
    const ssize_t received = ReceiveNow(entry, op);
    if (received < 0 && errno == EAGAIN) {
        entry->ring_read_drained.store(true, std::memory_order_relaxed);
        return false;
    }
    op->result = received >= 0 ? int64_t(received) : -int64_t(errno);
    NoteRead(entry, op);
    FinishedAtOnce(op);
    return true;
}

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex
