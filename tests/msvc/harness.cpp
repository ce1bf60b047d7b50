// The test harness of the Microsoft-ABI programs (harness.h).
#include "harness.h"

#include <cstdio>
#include <cstring>

#include "yelk.h"

namespace harness {

namespace {

constexpr int kMaxTests = 64;

struct Test {
    const char* name;
    TestFunction function;
};

// Constant-initialised, like the count below, so both are ready before constructors in other
// source files register tests during static initialisation.
Test tests[kMaxTests];
int test_count = 0;
// Failures of the running test; checks may fail on other threads too.
volatile LONG current_failures = 0;

// Truncates to fit and terminates the result: 20 characters into a 16-byte buffer leave 15 and the
// terminator. `size` must be at least 1.
void CopyText(char* destination, size_t size, const char* source) {
    if (source == nullptr) source = "(null)";
    size_t length = strlen(source);
    if (length >= size) length = size - 1;
    memcpy(destination, source, length);
    destination[length] = '\0';
}

}  // namespace

Registration::Registration(const char* name, TestFunction function) {
    // With the table full, a further registration is not stored, so that test does not run.
    if (test_count < kMaxTests) tests[test_count++] = Test{name, function};
}

int RunAllTests(const char* program) {
    int passed = 0;
    int failed = 0;
    for (int i = 0; i < test_count; ++i) {
        printf("[ RUN      ] %s\n", tests[i].name);
        // Flushed before the test runs, so its name is already out if the test crashes or hangs.
        fflush(stdout);
        InterlockedExchange(&current_failures, 0);
        tests[i].function();
        // Exchanging 0 for 0 changes nothing; it is an atomic read. Several failed checks still
        // make one failed test.
        if (InterlockedCompareExchange(&current_failures, 0, 0) == 0) {
            ++passed;
            printf("[       OK ] %s\n", tests[i].name);
        } else {
            ++failed;
            printf("[  FAILED  ] %s\n", tests[i].name);
        }
        fflush(stdout);
    }
    printf("%s: %d passed, %d failed\n", program, passed, failed);
    fflush(stdout);
    // A run with no tests counts as a failure: 0 passed and 0 failed return 1.
    return failed == 0 && passed > 0 ? 0 : 1;
}

void Fail(const char* file, int line, const char* text) {
    InterlockedIncrement(&current_failures);
    printf("%s(%d): check failed: %s\n", file, line, text);
    fflush(stdout);
}

void FailEqual(const char* file, int line, const char* text, long long actual, long long expected) {
    InterlockedIncrement(&current_failures);
    printf("%s(%d): check failed: %s (actual %I64d, expected %I64d)\n", file, line, text, actual, expected);
    fflush(stdout);
}

void FailText(const char* file, int line, const char* text, const char* actual, const char* expected) {
    InterlockedIncrement(&current_failures);
    printf("%s(%d): check failed: %s\n  actual:   \"%s\"\n  expected: \"%s\"\n", file, line, text,
           actual ? actual : "(null)", expected ? expected : "(null)");
    fflush(stdout);
}

long long NowMicroseconds() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&counter);
    const long long seconds = counter.QuadPart / frequency.QuadPart;
    const long long remainder = counter.QuadPart % frequency.QuadPart;
    // Whole seconds and remainder are scaled apart, because counter * 1000000 could overflow after
    // a long uptime. At 10000000 ticks a second, 25000003 ticks give 2 s and 5000003 left over:
    // 2000000 + 500000 = 2500000.
    return seconds * 1000000 + remainder * 1000000 / frequency.QuadPart;
}

// Manual reset, initially unset: a successful wait does not consume the signal, so IsSet() can
// poll without disturbing other waiters.
Event::Event() : handle_(CreateEventA(nullptr, TRUE, FALSE, nullptr)) {}
Event::~Event() {
    if (handle_ != nullptr) CloseHandle(handle_);
}
void Event::Set() { SetEvent(handle_); }
bool Event::Wait(DWORD milliseconds) { return WaitForSingleObject(handle_, milliseconds) == WAIT_OBJECT_0; }
bool Event::IsSet() { return WaitForSingleObject(handle_, 0) == WAIT_OBJECT_0; }

Latch::Latch(long count) : count_(count) {
    // Counting down from zero or less would never land on 0, so the latch opens at once.
    if (count <= 0) done_.Set();
}
void Latch::CountDown() {
    // Only the decrement that lands exactly on 0 sets the event; extra calls go negative and leave
    // it set.
    if (InterlockedDecrement(&count_) == 0) done_.Set();
}

RecordCapture::RecordCapture() { yelk_set_sink(&RecordCapture::Sink, this); }
RecordCapture::~RecordCapture() { yelk_set_sink(nullptr, nullptr); }

void RecordCapture::Sink(int level, const char* module, const char* message, void* user) {
    RecordCapture* self = static_cast<RecordCapture*>(user);
    AcquireSRWLockExclusive(&self->lock_);
    // Once full, later records are dropped and the count stays at kMaxRecords.
    if (self->count_ < kMaxRecords) {
        const int at = self->count_++;
        self->levels_[at] = level;
        CopyText(self->modules_[at], sizeof self->modules_[at], module);
        CopyText(self->messages_[at], sizeof self->messages_[at], message);
    }
    ReleaseSRWLockExclusive(&self->lock_);
}

int RecordCapture::Count() {
    AcquireSRWLockExclusive(&lock_);
    const int count = count_;
    ReleaseSRWLockExclusive(&lock_);
    return count;
}
// The entry is read outside the lock: Sink fills it before releasing the lock, and leaves it alone
// until Clear() lets the slots be reused.
int RecordCapture::Level(int index) { return index < Count() ? levels_[index] : -1; }
const char* RecordCapture::Module(int index) { return index < Count() ? modules_[index] : ""; }
const char* RecordCapture::Message(int index) { return index < Count() ? messages_[index] : ""; }
void RecordCapture::Clear() {
    AcquireSRWLockExclusive(&lock_);
    count_ = 0;
    ReleaseSRWLockExclusive(&lock_);
}

// Null equals nothing, not even another null.
bool SameText(const char* a, const char* b) { return a != nullptr && b != nullptr && strcmp(a, b) == 0; }
bool StartsWith(const char* text, const char* prefix) {
    return text != nullptr && prefix != nullptr && strncmp(text, prefix, strlen(prefix)) == 0;
}

}  // namespace harness
