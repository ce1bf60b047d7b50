// The last-error slot shared by the POSIX kernel backends (events in
// kernel_posix.cpp, the completion port in port_posix.cpp): one value per
// thread, read by kernel::LastError. Defined in kernel_posix.cpp.
#ifndef QUORVEX_PLATFORM_POSIX_ERROR_H
#define QUORVEX_PLATFORM_POSIX_ERROR_H

#include <cstdint>

namespace quorvex {
namespace kernel {
namespace detail {

void SetLastError(uint32_t error);

}  // namespace detail
}  // namespace kernel
}  // namespace quorvex

#endif  // QUORVEX_PLATFORM_POSIX_ERROR_H
