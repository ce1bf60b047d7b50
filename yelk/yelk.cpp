// yelk: one lock, one sink, records formatted once.
//
// The threshold test comes first and needs no lock, so a record that nobody
// listens to costs two atomic loads. A record that passes is formatted and
// handed to the sink under the lock, which keeps records whole and makes a
// sink change take effect for every later record: the threshold is tested
// again there, against the sink that receives the record.
//
// Writing a record never throws and never needs memory to succeed: records
// report failures, often that memory ran out, from paths that must then
// return their own failure result. A message too long for the stack buffer
// is formatted on the heap when it can be and otherwise delivered cut to the
// stack buffer; the default sink lays its line out in a fixed buffer; an
// exception from an installed sink ends at yelk_write.
#include "yelk.h"

#include <atomic>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

namespace {

constexpr int kDefaultThreshold = YELK_LEVEL_WARNING;

std::mutex sink_lock;
// Written under sink_lock (the threshold before the sink, so that a writer
// that sees a new sink sees its threshold); read without it for the early
// test.
std::atomic<yelk_sink_fn> sink{nullptr};
std::atomic<int> sink_threshold{INT_MIN};
void* sink_user = nullptr;  // guarded by sink_lock

int Threshold() {
    static const int threshold = [] {
        const char* text = std::getenv("YELK_LEVEL");
        if (text == nullptr || *text == '\0') return kDefaultThreshold;
        char* end = nullptr;
        long value = std::strtol(text, &end, 10);
        return (end != nullptr && *end == '\0') ? int(value) : kDefaultThreshold;
    }();
    return threshold;
}

// The threshold of the sink in place: the installed one's, or the default's.
int ThresholdOf(yelk_sink_fn current) {
    return current != nullptr ? sink_threshold.load(std::memory_order_acquire) : Threshold();
}

// One line per record, "[level] module: message", on standard error. A line
// that fits the fixed buffer is one write; a longer one is written in pieces,
// still under sink_lock, so no other record comes between them.
void DefaultSink(int level, const char* module, const char* message) {
    char line[1024];
    const int prefix = std::snprintf(line, sizeof line, "[%d] %s: ", level, module ? module : "");
    if (prefix < 0 || size_t(prefix) >= sizeof line) return;
    const size_t length = std::strlen(message);
    if (size_t(prefix) + length + 1 < sizeof line) {
        std::memcpy(line + prefix, message, length);
        line[size_t(prefix) + length] = '\n';
        std::fwrite(line, 1, size_t(prefix) + length + 1, stderr);
    } else {
        std::fwrite(line, 1, size_t(prefix), stderr);
        std::fwrite(message, 1, length, stderr);
        std::fwrite("\n", 1, 1, stderr);
    }
    std::fflush(stderr);
}

}  // namespace

extern "C" YELK_API int yelk_write(int level, const char* module, const char* format, ...) {
    if (level < ThresholdOf(sink.load(std::memory_order_acquire))) return 0;
    if (format == nullptr) return 0;

    char stack_buffer[512];
    std::unique_ptr<char[]> heap_buffer;  // a long message
    const char* message = stack_buffer;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = std::vsnprintf(stack_buffer, sizeof stack_buffer, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return 0;
    }
    if (size_t(length) >= sizeof stack_buffer) {
        // Without the memory the record goes out cut to the stack buffer.
        heap_buffer.reset(new (std::nothrow) char[size_t(length) + 1]);
        if (heap_buffer.get() != nullptr) {
            std::vsnprintf(heap_buffer.get(), size_t(length) + 1, format, again);
            message = heap_buffer.get();
        }
    }
    va_end(again);

    try {
        std::lock_guard<std::mutex> guard(sink_lock);
        yelk_sink_fn current = sink.load(std::memory_order_relaxed);
        if (level < ThresholdOf(current)) return 0;  // the sink changed meanwhile
        if (current != nullptr) {
            current(level, module, message, sink_user);
        } else {
            DefaultSink(level, module, message);
        }
    } catch (...) {
        // A sink that throws loses its record; the writer goes on.
    }
    return length;
}

extern "C" YELK_API void yelk_set_sink_threshold(yelk_sink_fn new_sink, void* user, int threshold) {
    std::lock_guard<std::mutex> guard(sink_lock);
    sink_user = user;
    sink_threshold.store(threshold, std::memory_order_release);
    sink.store(new_sink, std::memory_order_release);
}

extern "C" YELK_API void yelk_set_sink(yelk_sink_fn new_sink, void* user) {
    yelk_set_sink_threshold(new_sink, user, INT_MIN);
}
