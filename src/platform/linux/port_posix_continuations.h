// The continuation policy of both backends of the Linux completion port.
//
// An operation that the dequeuing thread starts (in a completion handler,
// typically the next step on the same connection) and that finishes at
// once is its continuation: the next dequeue hands it out ahead of the
// queued completions, so that a connection with data flowing is served in
// bursts, as a readiness loop serves it (fewer wake-ups of its peer, data
// still in the cache). It goes to the back instead once kLongestChain
// continuations have gone out in a row, when a posted packet (a wake-up of
// the loop) waits before it, and while the completion that the backend's
// last look at the kernel found is still queued, so that what has just
// finished waits for no continuation. Completions of one descriptor still
// leave in the order they finished: a continuation never passes an earlier
// completion of its own descriptor, and none is held while one waits.
//
// The backend owns the queue of completions; ContinuationQueue holds the
// continuation, the length of the chain, the freshest queued completion
// and the per-descriptor count of what is queued, and decides each turn.
// The dequeuing thread only, or under the port lock, as the backend keeps
// its queue.
#ifndef QUORVEX_PLATFORM_PORT_POSIX_CONTINUATIONS_H
#define QUORVEX_PLATFORM_PORT_POSIX_CONTINUATIONS_H

#include <cstddef>
#include <cstdint>

#include "platform/linux/port_posix_operation.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

// The most continuations (operations of the dequeuing thread that finished
// at once, handed out before the other completions) in a row: 32 reads and
// 32 writes of an echo, then the others get their turn.
constexpr size_t kLongestChain = 64;

// Counts of the queued completions of each descriptor, by bucket of
// descriptors, so that a continuation can tell in one load whether an
// earlier completion of its own descriptor still waits (it must not pass
// one). Descriptors that share a bucket only hold each other's
// continuations back. The dequeuing thread only, or under the port lock.
class QueuedByDescriptor {
public:
    void Add(int fd) { ++counts_[Bucket(fd)]; }
    void Remove(int fd) { --counts_[Bucket(fd)]; }
    bool Any(int fd) const { return counts_[Bucket(fd)] != 0; }

private:
    static constexpr size_t kBuckets = 1024;
    static size_t Bucket(int fd) { return size_t(fd) % kBuckets; }
    uint32_t counts_[kBuckets] = {};
};

class ContinuationQueue {
public:
    // Takes op, which the dequeuing thread has just finished at once, as the
    // continuation; false when it must be queued instead (a continuation is
    // held already, or an earlier completion of its descriptor is queued).
    bool Offer(Operation* op) {
        if (continuation_ != nullptr || queued_.Any(op->fd)) return false;
        continuation_ = op;
        return true;
    }

    // The continuation when its turn has come; null otherwise. When one was
    // held but its turn is over, *behind is set to it, for the caller to
    // queue behind the others (counted with Queued), and *chain_ended tells
    // whether a full chain has just ended. others_first() is asked only then:
    // true when a posted packet waits before the continuation.
    template <typename OthersFirst>
    Operation* Take(OthersFirst others_first, Operation** behind, bool* chain_ended) {
        *behind = nullptr;
        *chain_ended = false;
        Operation* op = continuation_;
        if (op == nullptr) {
            chain_ = 0;
            return nullptr;
        }
        continuation_ = nullptr;
        // A later completion of its descriptor is queued: op finished first,
        // so it leaves first.
        if (queued_.Any(op->fd)) {
            chain_ = 0;
            return op;
        }
        if (!others_first() && last_fresh_ == nullptr && chain_ < kLongestChain) {
            ++chain_;
            return op;
        }
        *chain_ended = chain_ >= kLongestChain;
        chain_ = 0;
        *behind = op;
        return nullptr;
    }

    // A completion of fd has joined the backend's queue.
    void Queued(int fd) { queued_.Add(fd); }
    // op has left the backend's queue; counted: it was counted by Queued.
    void Left(const Operation* op, bool counted) {
        if (op == last_fresh_) last_fresh_ = nullptr;
        if (counted) queued_.Remove(op->fd);
    }
    // newest, the back of the backend's queue, has just been found by a
    // look at the kernel: no continuation goes ahead of it while it is queued.
    void Fresh(Operation* newest) { last_fresh_ = newest; }

    bool Holds() const { return continuation_ != nullptr; }
    // True while a continuation is being handled and the next one would go
    // out next too.
    bool InABurst() const {
        return chain_ > 0 && chain_ < kLongestChain && continuation_ == nullptr && last_fresh_ == nullptr;
    }
    // Gives up the continuation (null when none), when the port shuts.
    Operation* Drop() {
        Operation* op = continuation_;
        continuation_ = nullptr;
        return op;
    }

private:
    Operation* continuation_ = nullptr;
    size_t chain_ = 0;  // continuations handed out in a row
    // The completion the last look at the kernel found, while it is queued.
    Operation* last_fresh_ = nullptr;
    QueuedByDescriptor queued_;  // completions in the backend's queue
};

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_PORT_POSIX_CONTINUATIONS_H
