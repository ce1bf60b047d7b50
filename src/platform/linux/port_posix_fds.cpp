// The descriptor table of the Linux completion port: one slot per
// descriptor number, made a chunk at a time, holding the association and
// the generation that handles carry; and the handle calls on it (a handle
// for a descriptor, the descriptor of a handle, closing a handle). The
// handle codec is in port_posix_handles.h.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include "platform/linux/port_posix_backend.h"
#include "platform/linux/port_posix_fds.h"
#include "platform/linux/port_posix_handles.h"

namespace quorvex {
namespace kernel {

namespace port_internal {

namespace {

constexpr int kChunkCount = detail::kMaxDescriptors / kChunkSize;

std::atomic<Chunk*> chunks[kChunkCount];

}  // namespace

FdEntry* Entry(int fd, Chunk** chunk_out, bool create) {
    std::atomic<Chunk*>& slot = chunks[fd / kChunkSize];
    Chunk* chunk = slot.load(std::memory_order_acquire);
    if (chunk == nullptr && create) {
        Chunk* fresh = new (std::nothrow) Chunk;
        if (fresh == nullptr) return nullptr;
        if (slot.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) chunk = fresh;
        else delete fresh;
    }
    if (chunk == nullptr) return nullptr;
    *chunk_out = chunk;
    return &chunk->entries[fd % kChunkSize];
}

}  // namespace port_internal

using port_internal::Chunk;
using port_internal::DecodeHandle;
using port_internal::Entry;
using port_internal::FdEntry;
using port_internal::GenerationMatches;
using port_internal::IsFirstGeneration;
using port_internal::MakeHandle;
using port_internal::Port;
using port_internal::Release;

namespace detail {

void* HandleFromFd(int fd) {
    if (fd < 0 || fd >= kMaxDescriptors) return nullptr;
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, true);
    if (entry == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(chunk->lock);
    return MakeHandle(fd, entry->generation);
}

int FdFromHandle(void* handle) {
    int fd;
    uint32_t generation;
    if (!DecodeHandle(handle, &fd, &generation)) return -1;
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, false);
    if (entry == nullptr) return IsFirstGeneration(generation) ? fd : -1;
    std::lock_guard<std::mutex> guard(chunk->lock);
    return GenerationMatches(*entry, generation) ? fd : -1;
}

int CloseHandle(void* handle) {
    int fd;
    uint32_t generation;
    if (!DecodeHandle(handle, &fd, &generation)) return EBADF;
    Chunk* chunk = nullptr;
    FdEntry* entry = Entry(fd, &chunk, true);
    Port* port = nullptr;
    if (entry != nullptr) {
        std::lock_guard<std::mutex> guard(chunk->lock);
        if (!GenerationMatches(*entry, generation)) return EBADF;
        port = entry->port;  // its reference passes to this call
        entry->port = nullptr;
        ++entry->generation;
    }
    if (port != nullptr) {
        {
            std::lock_guard<std::mutex> guard(port->lock);
            if (!port->closed) port->CancelLocked(entry, fd);
        }
        Release(port);
    }
    if (close(fd) != 0) return errno;
    return 0;
}

}  // namespace detail

}  // namespace kernel
}  // namespace quorvex
