// The process-wide switch of the I/O loop's trace line. The environment is
// read at the first question, once; SetIOTraceLine overrides it from then on,
// also when it comes first. A switch is one atomic word: posting threads ask
// it on every merged wake-up, without a lock.
#include "io_trace.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "quorvex.h"

namespace quorvex {

namespace {

constexpr int kUndecided = -1;
std::atomic<int> trace_line{kUndecided};  // kUndecided, 0 (off) or 1 (on)

int FromEnvironment() {
    const char* value = std::getenv("QUORVEX_IO_TRACE");
    return value != nullptr && std::strcmp(value, "0") == 0 ? 0 : 1;
}

}  // namespace

bool IOTraceLineEnabled() {
    int state = trace_line.load(std::memory_order_relaxed);
    if (state == kUndecided) {
        const int from_environment = FromEnvironment();
        // A SetIOTraceLine that came meanwhile wins; state then holds it.
        if (trace_line.compare_exchange_strong(state, from_environment, std::memory_order_relaxed)) {
            state = from_environment;
        }
    }
    return state != 0;
}

void SetIOTraceLine(bool enabled) { trace_line.store(enabled ? 1 : 0, std::memory_order_relaxed); }

}  // namespace quorvex
