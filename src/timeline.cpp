// The timeline: the registry of rings, recording, and the JSON and HTML output.
#include "timeline.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/ovx.h"
#include "quorvex_timeline.h"
#include "timeline_html.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>
#define QUORVEX_TIMELINE_DEMANGLE 1
#endif

namespace quorvex {
namespace timeline_detail {

std::atomic<bool> recording{false};
std::atomic<double> microseconds_per_tick{1.0};
std::atomic<unsigned> generation{0};
thread_local const char* next_label = nullptr;

namespace {

// ---- the registry ---------------------------------------------------------------

// Never destroyed: a thread still running at the exit of the process may
// take it.
OVX_Mutex& RegistryLock() {
    static OVX_Mutex* lock = new OVX_Mutex;
    return *lock;
}

// Under the registry's lock, but for `generation`, which the recording
// threads read without it.
Ring* rings = nullptr;
int next_tid = 1;
size_t ring_keep = timeline::kDefaultEventsPerThread;
char* output_path = nullptr;  // malloc'd; null: Stop writes nothing
bool exit_hook_installed = false;
// The ticks at the last Start, and the ticks per microsecond measured then,
// times 65536. Written before `recording` turns true; read by any thread.
std::atomic<int64_t> tick_base{0};
std::atomic<int64_t> ticks_per_us_q16{65536};

double TicksPerMicrosecond() { return double(ticks_per_us_q16.load(std::memory_order_relaxed)) / 65536.0; }

// One reading of both clocks: the microsecond clock's reading and the ticks
// halfway between two tick readings around it; the tightest of a few tries,
// so that a thread preempted between two readings does not pair them (a pair
// 20 ms apart would skew the rate by ten times over a 2 ms measurement).
struct ClockPair {
    int64_t us;
    int64_t ticks;
};
ClockPair ReadBothClocks() {
    ClockPair best = {0, 0};
    int64_t best_spread = -1;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const int64_t before = OVX_Ticks();
        const int64_t us = OVX_TimeNow();
        const int64_t after = OVX_Ticks();
        const int64_t spread = after - before;
        if (best_spread < 0 || spread < best_spread) {
            best = {us, before + spread / 2};
            best_spread = spread;
        }
    }
    return best;
}

// Measures the tick rate against OVX_TimeNow over `microseconds`.
void CalibrateTicks(int64_t microseconds) {
    const ClockPair first = ReadBothClocks();
    while (OVX_TimeNow() - first.us < microseconds) {
    }
    const ClockPair last = ReadBothClocks();
    const int64_t elapsed_us = last.us > first.us ? last.us - first.us : 1;
    const double rate = double(last.ticks - first.ticks) / double(elapsed_us);
    int64_t q16 = int64_t(rate * 65536.0);
    if (q16 < 1) q16 = 1;
    ticks_per_us_q16.store(q16, std::memory_order_relaxed);
    microseconds_per_tick.store(65536.0 / double(q16), std::memory_order_relaxed);
    tick_base.store(last.ticks, std::memory_order_relaxed);
}
std::atomic<unsigned> dropped_threads{0};
std::atomic<bool> environment_read{false};


size_t RoundUpToPowerOfTwo(size_t value) {
    size_t power = 1;
    while (power < value && power < (size_t(1) << (sizeof(size_t) * 8 - 2))) power <<= 1;
    return power;
}

void NameRing(Ring* ring, const ThreadCounters& counters) {
    if (counters.worker != 0) {
        std::snprintf(ring->name, sizeof ring->name, "%s %u worker %u", counters.kind, counters.number,
                      counters.worker);
    } else {
        std::snprintf(ring->name, sizeof ring->name, "%s %u", counters.kind, counters.number);
    }
}

}  // namespace

// Gives the calling thread its ring for generation `current`, or none.
void AcquireRing(ThreadCounters& counters, unsigned current) {
    OVX_Guard guard(&RegistryLock());
    counters.ring_generation = current;
    Ring* ring = counters.ring;
    if (ring != nullptr && ring->keep != ring_keep) {
        ring->in_use = false;
        ring = nullptr;
    }
    if (ring == nullptr) {
        // A ring whose thread ended in an earlier generation holds nothing
        // that the output of this one shows.
        for (Ring* spare = rings; spare != nullptr; spare = spare->next) {
            if (!spare->in_use && spare->keep == ring_keep &&
                spare->generation.load(std::memory_order_relaxed) != current) {
                ring = spare;
                break;
            }
        }
    }
    if (ring == nullptr) {
        ring = new (std::nothrow) Ring;
        const size_t capacity = RoundUpToPowerOfTwo(ring_keep + 1);
        Event* events = ring != nullptr ? new (std::nothrow) Event[capacity] : nullptr;
        if (events == nullptr) {
            delete ring;
            counters.ring = nullptr;
            dropped_threads.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        ring->events = events;
        ring->capacity = capacity;
        ring->keep = ring_keep;
        ring->tid = next_tid++;
        ring->next = rings;
        rings = ring;
    }
    ring->in_use = true;
    NameRing(ring, counters);
    ring->head.store(0, std::memory_order_relaxed);
    ring->generation.store(current, std::memory_order_release);
    counters.ring = ring;
}

namespace {

// ---- the output -------------------------------------------------------------------

// A growing text; a failed allocation makes it fail for good.
class Text {
public:
    ~Text() { std::free(data_); }
    bool ok() const { return ok_; }
    const char* data() const { return data_; }
    size_t size() const { return size_; }

    void Append(const char* text, size_t length) {
        if (!Reserve(length)) return;
        std::memcpy(data_ + size_, text, length);
        size_ += length;
    }
    void Append(const char* text) { Append(text, std::strlen(text)); }
    // Nanoseconds as microseconds with three decimals (the trace format
    // takes fractions).
    void Micro(int64_t nanoseconds) {
        if (nanoseconds < 0) nanoseconds = 0;
        char digits[40];
        const int length = std::snprintf(digits, sizeof digits, "%lld.%03lld", (long long)(nanoseconds / 1000),
                                         (long long)(nanoseconds % 1000));
        if (length > 0) Append(digits, size_t(length));
    }
    void Number(long long value) {
        char digits[32];
        const int length = std::snprintf(digits, sizeof digits, "%lld", value);
        if (length > 0) Append(digits, size_t(length));
    }
    // A JSON string: quotes, backslashes and control characters escaped, and
    // every byte that is not part of valid UTF-8 replaced by U+FFFD.
    void String(const char* text) {
        Append("\"", 1);
        const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
        while (*at != 0) {
            const unsigned char c = *at;
            if (c == '"' || c == '\\') {
                const char escaped[2] = {'\\', char(c)};
                Append(escaped, 2);
                ++at;
            } else if (c < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(c));
                Append(escaped, 6);
                ++at;
            } else if (c < 0x80) {
                Append(reinterpret_cast<const char*>(at), 1);
                ++at;
            } else {
                const size_t length = Utf8Length(at);
                if (length == 0) {
                    Append("\\ufffd", 6);
                    ++at;
                } else {
                    Append(reinterpret_cast<const char*>(at), length);
                    at += length;
                }
            }
        }
        Append("\"", 1);
    }

private:
    // The length of the valid UTF-8 sequence at `at`, or 0.
    static size_t Utf8Length(const unsigned char* at) {
        const unsigned char c = at[0];
        size_t length;
        uint32_t code;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07u;
        } else {
            return 0;
        }
        for (size_t i = 1; i < length; ++i) {
            if ((at[i] & 0xC0) != 0x80) return 0;
            code = (code << 6) | (at[i] & 0x3Fu);
        }
        if ((length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (length == 4 && (code < 0x10000 || code > 0x10FFFF))) {
            return 0;
        }
        return length;
    }
    bool Reserve(size_t more) {
        if (!ok_) return false;
        if (size_ + more <= capacity_) return true;
        size_t capacity = capacity_ == 0 ? 4096 : capacity_;
        while (capacity < size_ + more) capacity *= 2;
        char* grown = static_cast<char*>(std::realloc(data_, capacity));
        if (grown == nullptr) {
            ok_ = false;
            return false;
        }
        data_ = grown;
        capacity_ = capacity;
        return true;
    }

    char* data_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool ok_ = true;
};

// Demangles one type name at a time, keeping the last.
class TypeNames {
public:
    ~TypeNames() { std::free(readable_); }
    const char* Readable(const char* mangled) {
        if (mangled == nullptr) return "task";
#if QUORVEX_TIMELINE_DEMANGLE
        if (mangled != last_) {
            std::free(readable_);
            int status = 0;
            readable_ = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
            if (status != 0) readable_ = nullptr;
            last_ = mangled;
        }
        if (readable_ != nullptr) return readable_;
#endif
        return mangled;
    }

private:
#if QUORVEX_TIMELINE_DEMANGLE
    const char* last_ = nullptr;
#endif
    char* readable_ = nullptr;
};

void AppendEvent(Text& text, const Ring& ring, int64_t ts, int64_t dur, int64_t wait, const char* name,
                 uint32_t kind, TypeNames& types) {
    text.Append(",\n{\"name\":");
    if (kind == kIOCompletion) {
        text.Append("\"io completion\",\"cat\":\"io\",\"ph\":\"i\",\"s\":\"t\"");
    } else {
        text.String(kind == kTaskTyped ? types.Readable(name) : (name != nullptr ? name : "task"));
        text.Append(",\"cat\":\"task\",\"ph\":\"X\"");
    }
    text.Append(",\"pid\":1,\"tid\":");
    text.Number(ring.tid);
    text.Append(",\"ts\":");
    // In whole nanoseconds since Start, each end taken from the same scale as
    // its start, so that a task that starts where another ended shows so.
    const double per_ns = TicksPerMicrosecond() / 1000.0;
    const int64_t base = tick_base.load(std::memory_order_relaxed);
    const int64_t start_ns = int64_t(double(ts - base) / per_ns + 0.5);
    text.Micro(start_ns);
    if (kind == kIOCompletion) {
        text.Append(",\"args\":{\"bytes\":");
        text.Number(dur);
        text.Append(",\"error\":");
        text.Number(wait);
        text.Append("}}");
        return;
    }
    text.Append(",\"dur\":");
    text.Micro(int64_t(double(ts + dur - base) / per_ns + 0.5) - start_ns);
    text.Append(",\"args\":{\"wait_us\":");
    text.Micro(int64_t(double(wait) / per_ns + 0.5));
    text.Append("}}");
}

// The JSON of the current generation's rings.
bool BuildJson(Text& text) {
    OVX_Guard guard(&RegistryLock());
    const unsigned current = generation.load(std::memory_order_relaxed);
    text.Append("{\"traceEvents\":[\n{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"args\":{\"name\":\"quorvex\"}}");
    TypeNames types;
    Event* copy = nullptr;
    size_t copy_capacity = 0;
    for (const Ring* ring = rings; ring != nullptr && text.ok(); ring = ring->next) {
        if (ring->generation.load(std::memory_order_acquire) != current) continue;
        text.Append(",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":");
        text.Number(ring->tid);
        text.Append(",\"args\":{\"name\":");
        text.String(ring->name);
        text.Append("}}");
        const uint64_t head = ring->head.load(std::memory_order_acquire);
        const uint64_t count = head < ring->keep ? head : ring->keep;
        const uint64_t from = head - count;
        if (count == 0) continue;
        if (copy_capacity < ring->keep) {
            delete[] copy;
            copy = new (std::nothrow) Event[ring->keep];
            copy_capacity = copy != nullptr ? ring->keep : 0;
            if (copy == nullptr) return false;
        }
        const size_t mask = ring->capacity - 1;
        for (uint64_t i = from; i < head; ++i) {
            const Event& event = ring->events[size_t(i) & mask];
            Event& kept = copy[size_t(i - from)];
            kept.ts.store(event.ts.load(std::memory_order_relaxed), std::memory_order_relaxed);
            kept.dur.store(event.dur.load(std::memory_order_relaxed), std::memory_order_relaxed);
            kept.kind_wait.store(event.kind_wait.load(std::memory_order_relaxed), std::memory_order_relaxed);
            kept.name.store(event.name.load(std::memory_order_relaxed), std::memory_order_relaxed);
        }
        // The writer may have overwritten, or be writing, the slots of the
        // events more than a ring's length behind the head it reached.
        const uint64_t reached = ring->head.load(std::memory_order_acquire);
        const uint64_t valid_from = reached >= ring->capacity ? reached - ring->capacity + 1 : 0;
        for (uint64_t i = from < valid_from ? valid_from : from; i < head; ++i) {
            const Event& event = copy[size_t(i - from)];
            const int64_t kind_wait = event.kind_wait.load(std::memory_order_relaxed);
            AppendEvent(text, *ring, event.ts.load(std::memory_order_relaxed),
                        event.dur.load(std::memory_order_relaxed), Event::WaitOf(kind_wait),
                        event.name.load(std::memory_order_relaxed), Event::KindOf(kind_wait), types);
        }
    }
    delete[] copy;
    text.Append("\n],\"displayTimeUnit\":\"ms\"}\n");
    return text.ok();
}

bool WriteFile(const char* path, bool html) {
    if (path == nullptr || *path == 0) return false;
    Text text;
    if (!BuildJson(text)) return false;
    std::FILE* out = std::fopen(path, "wb");
    if (out == nullptr) return false;
    bool ok = html ? WriteTimelineHtml(out, text.data(), text.size())
                   : std::fwrite(text.data(), 1, text.size(), out) == text.size();
    if (std::fclose(out) != 0) ok = false;
    return ok;
}

// path with ".json" replaced by ".html", or ".html" appended; malloc'd.
char* HtmlPathBeside(const char* path) {
    const size_t length = std::strlen(path);
    const bool json = length >= 5 && std::strcmp(path + length - 5, ".json") == 0;
    const size_t stem = json ? length - 5 : length;
    char* html = static_cast<char*>(std::malloc(stem + 6));
    if (html == nullptr) return nullptr;
    std::memcpy(html, path, stem);
    std::memcpy(html + stem, ".html", 6);
    return html;
}

void WriteAtExit() {
    if (recording.load(std::memory_order_acquire)) timeline::Stop();
}

}  // namespace

int64_t MicrosecondsToTicks(int64_t microseconds) { return int64_t(double(microseconds) * TicksPerMicrosecond()); }


void RecordIO(ThreadCounters& counters, int64_t time, uint32_t bytes, uint32_t error) {
    Ring* ring = RingFor(counters);
    if (ring != nullptr) Push(ring, time, int64_t(bytes), Event::Pack(kIOCompletion, int64_t(error)), nullptr);
}

void ThreadEnds(ThreadCounters& counters) {
    if (counters.ring == nullptr) return;
    OVX_Guard guard(&RegistryLock());
    counters.ring->in_use = false;
    counters.ring = nullptr;
    counters.ring_generation = 0;
}

void StartFromEnvironmentOnce() {
    if (environment_read.load(std::memory_order_acquire) || environment_read.exchange(true)) return;
    const char* path = std::getenv("QUORVEX_TIMELINE");
    if (path != nullptr && *path != 0) timeline::Start(0, path);
}

namespace {

// Interned labels, by the label's address: open addressing, never cleared
// (labels outlive the output). A label met when the table is full is not
// kept: its tasks are named by their type.
constexpr size_t kLabelSlots = 4096;
std::atomic<const char*> labels[kLabelSlots];

uint16_t Intern(const char* label) {
    size_t slot = size_t((reinterpret_cast<uintptr_t>(label) >> 3) * 0x9E3779B1u) % kLabelSlots;
    for (size_t probe = 0; probe < kLabelSlots; ++probe, slot = (slot + 1) % kLabelSlots) {
        const char* held = labels[slot].load(std::memory_order_acquire);
        if (held == nullptr &&
            labels[slot].compare_exchange_strong(held, label, std::memory_order_acq_rel, std::memory_order_acquire)) {
            return uint16_t(slot + 1);
        }
        if (held == label) return uint16_t(slot + 1);
    }
    return 0;
}

}  // namespace

uint16_t TakeNextLabel() {
    const char* label = next_label;
    if (label == nullptr) return 0;
    next_label = nullptr;
    return Intern(label);
}

const char* LabelAt(uint16_t index) {
    if (index == 0 || index > kLabelSlots) return nullptr;
    return labels[index - 1].load(std::memory_order_acquire);
}


}  // namespace timeline_detail

namespace timeline {

using namespace timeline_detail;

bool Start(unsigned events_per_thread, const char* path) {
    // A Start without a path of its own takes the environment's, if any.
    if (path == nullptr || *path == 0) StartFromEnvironmentOnce();
    OVX_Guard guard(&RegistryLock());
    if (recording.load(std::memory_order_relaxed)) return true;
    char* copy = nullptr;
    if (path != nullptr && *path != 0) {
        const size_t length = std::strlen(path);
        copy = static_cast<char*>(std::malloc(length + 1));
        if (copy == nullptr) return false;
        std::memcpy(copy, path, length + 1);
    }
    std::free(output_path);
    output_path = copy;
    ring_keep = events_per_thread == 0 ? size_t(timeline::kDefaultEventsPerThread) : events_per_thread;
    // Two milliseconds against the microsecond clock: the rate to within
    // a few parts in ten thousand.
    CalibrateTicks(2000);
    dropped_threads.store(0, std::memory_order_relaxed);
    // A new generation: every thread takes a fresh ring at its next event.
    unsigned next = generation.load(std::memory_order_relaxed) + 1;
    if (next == 0) next = 1;  // 0 is no thread's generation
    generation.store(next, std::memory_order_release);
    if (output_path != nullptr && !exit_hook_installed) {
        exit_hook_installed = std::atexit(WriteAtExit) == 0;
    }
    recording.store(true, std::memory_order_release);
    return true;
}

void Stop() {
    char* path = nullptr;
    {
        OVX_Guard guard(&RegistryLock());
        if (!recording.exchange(false, std::memory_order_acq_rel)) return;
        path = output_path;
        output_path = nullptr;
    }
    if (path == nullptr) return;
    WriteJson(path);
    if (char* html = HtmlPathBeside(path)) {
        WriteHtml(html);
        std::free(html);
    }
    std::free(path);
}

bool IsOn() { return recording.load(std::memory_order_acquire); }

bool WriteJson(const char* path) { return WriteFile(path, /*html=*/false); }

bool WriteHtml(const char* path) { return WriteFile(path, /*html=*/true); }

unsigned DroppedThreads() { return dropped_threads.load(std::memory_order_relaxed); }

namespace detail {
void LabelNextPost(const char* label) { next_label = label; }
}  // namespace detail

}  // namespace timeline
}  // namespace quorvex
