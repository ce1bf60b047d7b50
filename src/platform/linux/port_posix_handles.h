// The handle codec of the Linux completion port: a handle value from a
// descriptor and its slot's generation, and back (the layout is described
// in port_posix.h).
#ifndef QUORVEX_PLATFORM_PORT_POSIX_HANDLES_H
#define QUORVEX_PLATFORM_PORT_POSIX_HANDLES_H

#include <cstdint>

#include "platform/linux/port_posix.h"
#include "platform/linux/port_posix_fds.h"

namespace quorvex {
namespace kernel {
namespace port_internal {

constexpr int kPointerBits = int(sizeof(uintptr_t)) * 8;

inline void* MakeHandle(int fd, uint32_t generation) {
    return reinterpret_cast<void*>(uintptr_t(detail::EncodeHandleValue(fd, generation, kPointerBits)));
}

inline bool DecodeHandle(void* handle, int* fd, uint32_t* tag) {
    return detail::DecodeHandleValue(uint64_t(reinterpret_cast<uintptr_t>(handle)), kPointerBits, fd, tag);
}

inline bool GenerationMatches(const FdEntry& entry, uint32_t tag) {
    return detail::GenerationTag(entry.generation, kPointerBits) == tag;
}

// A slot whose chunk was never made is in generation 0.
inline bool IsFirstGeneration(uint32_t tag) { return detail::GenerationTag(0, kPointerBits) == tag; }

}  // namespace port_internal
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_PORT_POSIX_HANDLES_H
