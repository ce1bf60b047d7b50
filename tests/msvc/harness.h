// A small test harness for the programs of the Microsoft-ABI build, which
// have no C++ standard library: test registration, checks that record the
// failing expression and go on, synchronisation on Win32 events, a clock,
// and a capture of yelk's records.
//
//   QTEST(Name) { ...; QCHECK(condition); QCHECK_EQ(a, b); ... }
//
// main() calls RunAllTests(), which runs the tests in registration order and
// prints a line per test and "NAME: N passed, N failed" at the end.
#pragma once

#include <windows.h>

namespace harness {

typedef void (*TestFunction)();

// Registers a test at static initialisation (QTEST does it).
struct Registration {
    Registration(const char* name, TestFunction function);
};

// Runs every registered test; returns the process exit code (0: all passed).
int RunAllTests(const char* program);

// Records a failed check of the running test.
void Fail(const char* file, int line, const char* text);
void FailEqual(const char* file, int line, const char* text, long long actual, long long expected);
void FailText(const char* file, int line, const char* text, const char* actual, const char* expected);

// Microseconds on the performance counter.
long long NowMicroseconds();

// A manual-reset Win32 event: Set once, Wait returns for good afterwards.
class Event {
public:
    Event();
    ~Event();
    void Set();
    // Waits up to `milliseconds`; true when the event was set.
    bool Wait(DWORD milliseconds = 30000);
    bool IsSet();

    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

private:
    HANDLE handle_;
};

// Counts down from `count`; Wait returns once the count reached zero.
class Latch {
public:
    explicit Latch(long count);
    void CountDown();
    bool Wait(DWORD milliseconds = 30000) { return done_.Wait(milliseconds); }
    long Remaining() { return InterlockedCompareExchange(&count_, 0, 0); }

private:
    volatile LONG count_;
    Event done_;
};

// Captures yelk's records while it exists (installs a sink; the destructor
// restores the default sink). Keeps the first kMaxRecords.
class RecordCapture {
public:
    static constexpr int kMaxRecords = 32;
    static constexpr int kMaxText = 256;

    RecordCapture();
    ~RecordCapture();
    int Count();
    int Level(int index);
    // Copies of the module tag and the whole formatted message.
    const char* Module(int index);
    const char* Message(int index);
    void Clear();

private:
    static void Sink(int level, const char* module, const char* message, void* user);

    SRWLOCK lock_ = SRWLOCK_INIT;
    int count_ = 0;
    int levels_[kMaxRecords];
    char modules_[kMaxRecords][16];
    char messages_[kMaxRecords][kMaxText];
};

bool SameText(const char* a, const char* b);
bool StartsWith(const char* text, const char* prefix);

}  // namespace harness

#define QTEST(name)                                                               \
    static void name();                                                           \
    static harness::Registration name##_registration(#name, name);                \
    static void name()

#define QCHECK(condition)                                                         \
    do {                                                                          \
        if (!(condition)) harness::Fail(__FILE__, __LINE__, #condition);          \
    } while (0)

#define QCHECK_EQ(actual, expected)                                               \
    do {                                                                          \
        const long long qcheck_actual = (long long)(actual);                      \
        const long long qcheck_expected = (long long)(expected);                  \
        if (qcheck_actual != qcheck_expected)                                     \
            harness::FailEqual(__FILE__, __LINE__, #actual " == " #expected,      \
                               qcheck_actual, qcheck_expected);                   \
    } while (0)

#define QCHECK_TEXT(actual, expected)                                             \
    do {                                                                          \
        const char* qcheck_actual = (actual);                                     \
        const char* qcheck_expected = (expected);                                 \
        if (!harness::SameText(qcheck_actual, qcheck_expected))                   \
            harness::FailText(__FILE__, __LINE__, #actual, qcheck_actual,         \
                              qcheck_expected);                                   \
    } while (0)
