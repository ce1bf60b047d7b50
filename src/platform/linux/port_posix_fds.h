// The Linux completion port's process-wide descriptor table: one slot per
// descriptor, in chunks created on first use; port_posix_fds.cpp holds the
// table and the handle calls, port_posix_handles.h the handle codec.
//
// Locks. Each chunk has a lock for its slots; the wait lists of a slot are
// guarded by the lock of the port it is associated with. Where both are
// held, the port lock is taken first.
#ifndef QUORVEX_PLATFORM_PORT_POSIX_FDS_H
#define QUORVEX_PLATFORM_PORT_POSIX_FDS_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "platform/linux/port_posix_operation.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

class Port;

struct FdEntry {
    // ---- guarded by the chunk lock ----
    uint32_t generation = 0;
    Port* port = nullptr;  // null: not associated (holds a reference otherwise)
    uintptr_t key = 0;
    FileKind kind = FileKind::kStream;
    bool runs_at_submission = false;  // epoll: a descriptor epoll cannot watch
    // ---- io_uring backend: hints, read and written without a lock ----
    // The last read on the socket emptied it (a short read).
    std::atomic<bool> ring_read_drained{false};
    std::atomic<uint32_t> ring_writes{0};  // socket writes in the ring
    // Socket reads in the ring or parked in the readiness set.
    std::atomic<uint32_t> ring_reads{0};
    // The readiness set has reported data since a read last found none.
    std::atomic<bool> ring_readable{false};
    // The port whose readiness set holds fd (only compared, never followed;
    // cleared when the descriptor is associated).
    std::atomic<const Port*> ring_watcher{nullptr};
    // With ring_watcher: a short read leaves nothing to read (TCP).
    std::atomic<bool> ring_short_read_drains{false};
    // ---- io_uring backend, guarded by port->lock ----
    Operation* ring_parked = nullptr;  // the socket read waiting for readiness
    // ---- guarded by port->lock (epoll backend) ----
    OperationQueue readers;  // reads and accepts waiting for readiness, in order
    OperationQueue writers;  // writes and connects
    bool short_read_drains = false;  // a short read leaves nothing to read (TCP)
    bool read_drained = false;       // nothing to read until epoll says otherwise
};

constexpr int kChunkSize = 1024;

struct Chunk {
    std::mutex lock;
    FdEntry entries[kChunkSize];
};

// The slot of fd (0 <= fd < kMaxDescriptors), creating its chunk when create
// is set; null when the chunk does not exist (every slot in it is then in
// generation 0, unassociated) or cannot be allocated.
FdEntry* Entry(int fd, Chunk** chunk_out, bool create);

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_PORT_POSIX_FDS_H
