// The headers that stand in for the C++ standard library in the
// Microsoft-ABI build (msvc/include), run under Wine: what the
// library relies on from each, with the standard's meaning.
#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>
#include <windows.h>

#include "harness.h"

namespace {

// Runs `body(index)` on `count` threads at once and joins them.
template <class Body>
void OnThreads(int count, Body body) {
    // The thread procedure must convert to a plain function pointer, so its lambda captures
    // nothing and everything it needs travels through the address of one of these records.
    struct Start {
        Body* body;
        int index;
        harness::Event* go;
    };
    // Room for eight threads, and `count` is not checked against it; the tests here pass 4 and 2.
    HANDLE threads[8];
    Start starts[8];
    harness::Event go;
    for (int i = 0; i < count; ++i) {
        starts[i] = Start{&body, i, &go};
        threads[i] = CreateThread(
            nullptr, 0,
            [](LPVOID parameter) -> DWORD {
                Start* start = static_cast<Start*>(parameter);
                // Holds each thread until all have been created, so the bodies overlap. The single
                // Set has to let every waiter through, or the joins below would never return.
                start->go->Wait();
                (*start->body)(start->index);
                return 0;
            },
            &starts[i], 0, nullptr);
    }
    go.Set();
    for (int i = 0; i < count; ++i) {
        // The threads use `body`, `starts` and `go` on this stack frame, so none may still be
        // running when the function returns.
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
}

// Counts the live objects of a type, to see every element destroyed once.
struct Tracked {
    // Shared by all tests that use Tracked, which compare it with absolute numbers, so each test
    // has to bring it back to 0.
    static volatile LONG live;
    int value;
    explicit Tracked(int v = 0) : value(v) { InterlockedIncrement(&live); }
    Tracked(const Tracked& other) : value(other.value) { InterlockedIncrement(&live); }
    // A moved-from object still counts as live until its own destructor runs.
    Tracked(Tracked&& other) noexcept : value(other.value) { InterlockedIncrement(&live); }
    // Assignment creates no object, so it leaves the count alone.
    Tracked& operator=(const Tracked&) = default;
    Tracked& operator=(Tracked&&) = default;
    ~Tracked() { InterlockedDecrement(&live); }
};
volatile LONG Tracked::live = 0;

struct Pair {
    int first;
    int second;
};

}  // namespace

QTEST(AtomicOperationsHaveTheirStandardResults) {
    // Each fetch operation returns the value before it: 10, +5 = 15, -3 = 12 (0xC), |0x100 =
    // 0x10C, &0x10F leaves 0x10C, ^0xFF = 0x1F3.
    std::atomic<int> value{10};
    QCHECK_EQ(value.fetch_add(5), 10);
    QCHECK_EQ(value.fetch_sub(3), 15);
    QCHECK_EQ(value.fetch_or(0x100), 12);
    QCHECK_EQ(value.fetch_and(0x10F), 0x10C);
    QCHECK_EQ(value.fetch_xor(0xFF), 0x10C);
    QCHECK_EQ(value.load(), 0x1F3);
    QCHECK_EQ(++value, 0x1F4);
    QCHECK_EQ(value--, 0x1F4);
    QCHECK_EQ(value.exchange(7, std::memory_order_acq_rel), 0x1F3);

    int expected = 8;
    QCHECK(!value.compare_exchange_strong(expected, 9));
    QCHECK_EQ(expected, 7);  // a failed exchange reports the value it found
    // Succeeds because the failed attempt above changed `expected` from 8 to 7, the current value.
    QCHECK(value.compare_exchange_strong(expected, 9, std::memory_order_acq_rel, std::memory_order_acquire));
    QCHECK_EQ(value, 9);
    // The first pass finds 9 where `expected` is still 7, fails and loads 9 into it; a later pass
    // stores 11. The weak form may also fail spuriously, hence the loop.
    while (!value.compare_exchange_weak(expected, 11)) {
    }
    QCHECK_EQ(value, 11);

    int items[4] = {0, 1, 2, 3};
    std::atomic<int*> pointer{items};
    QCHECK(pointer.fetch_add(2) == items);  // in elements, not bytes
    QCHECK(pointer.load() == items + 2);
    QCHECK(--pointer == items + 1);

    std::atomic<Pair> pair{Pair{1, 2}};
    pair.store(Pair{3, 4});
    const Pair seen = pair.exchange(Pair{5, 6});
    QCHECK(seen.first == 3 && seen.second == 4);
    QCHECK_EQ(pair.load().second, 6);

    std::atomic<bool> flag{false};
    flag = true;
    QCHECK(flag);
    QCHECK(std::atomic<uint64_t>::is_always_lock_free);
}

QTEST(AtomicIncrementsFromManyThreadsAreNotLost) {
    std::atomic<uint64_t> wide{0xFFFFFFF0ull};  // crosses the 32-bit boundary on i686
    std::atomic<unsigned> narrow{0};
    OnThreads(4, [&](int) {
        for (int i = 0; i < 20000; ++i) {
            // Relaxed order is enough: only the final totals matter, and they are read after the
            // threads are joined.
            wide.fetch_add(1, std::memory_order_relaxed);
            narrow.fetch_add(1, std::memory_order_relaxed);
        }
    });
    QCHECK_EQ(narrow.load(), 80000);
    // The 16th increment carries into the upper 32 bits, so an add that handled the halves
    // separately could give a wrong total.
    QCHECK(wide.load() == 0xFFFFFFF0ull + 80000);
}

QTEST(MutexAndConditionVariable) {
    std::mutex mutex;
    long long total = 0;  // guarded by mutex
    OnThreads(4, [&](int) {
        for (int i = 0; i < 10000; ++i) {
            std::lock_guard<std::mutex> guard(mutex);
            ++total;
        }
    });
    QCHECK_EQ(total, 40000);

    // A waiter sleeps until the flag it waits for is set and notified.
    std::condition_variable changed;
    bool ready = false;
    int woken = 0;
    OnThreads(2, [&](int index) {
        std::unique_lock<std::mutex> lock(mutex);
        if (index == 0) {
            // The predicate is tested before sleeping, so the test also passes when the other
            // thread sets `ready` and notifies first. While asleep the waiter gives up the mutex,
            // without which `ready` could not be set.
            changed.wait(lock, [&] { return ready; });
            ++woken;
        } else {
            // Changed under the mutex, so the change cannot slip in between the waiter's test of
            // the predicate and its sleep, where the notification would be lost.
            ready = true;
            changed.notify_all();
        }
    });
    QCHECK(ready);
    QCHECK_EQ(woken, 1);
}

QTEST(StringBuildsFormatsAndCompares) {
    // INT_MIN is the edge case for a conversion that negates first, since its magnitude does not
    // fit in an int.
    const std::string lowest = std::to_string(INT_MIN);
    const std::string highest = std::to_string(ULLONG_MAX);
    const std::string zero = std::to_string(0u);
    QCHECK_TEXT(lowest.c_str(), "-2147483648");
    QCHECK_TEXT(highest.c_str(), "18446744073709551615");
    QCHECK_TEXT(zero.c_str(), "0");
    // The prefix "[5] " is 4 characters, which with 100 appended makes 104.
    std::string text = "[" + std::to_string(5) + "] ";
    for (int i = 0; i < 100; ++i) text += 'x';
    QCHECK_EQ(text.size(), 104);
    QCHECK_EQ(strlen(text.c_str()), 104);
    std::string moved = std::move(text);
    // Stricter than the standard, which promises only a valid but unspecified state for a
    // moved-from string.
    QCHECK(text.empty() && moved.size() == 104);
    text = "short";
    QCHECK(text == "short" && text != moved && text < std::string("t"));
    text.resize(2);
    QCHECK_TEXT(text.c_str(), "sh");
    std::string copy(moved);
    QCHECK(copy == moved);
}

QTEST(SnprintfHasTheC99Result) {
    char buffer[8];
    const int needed = snprintf(buffer, sizeof buffer, "%s-%d", "abcdef", 1234);
    QCHECK_EQ(needed, 11);            // the length the whole text needs
    QCHECK_TEXT(buffer, "abcdef-");   // cut, and always terminated
    QCHECK_EQ(snprintf(nullptr, 0, "%d", 42), 2);
    char pointer[32];
    snprintf(pointer, sizeof pointer, "%p", reinterpret_cast<void*>(0x1234));
    // Microsoft's %p form: zero-padded to the pointer's full width, with no 0x prefix.
    QCHECK_TEXT(pointer, sizeof(void*) == 4 ? "00001234" : "0000000000001234");
}

QTEST(VectorGrowsMovesAndDestroysEachElementOnce) {
    {
        std::vector<Tracked> items;
        // Each temporary dies at the end of its statement, and growth must destroy the old
        // elements after moving them, so exactly 1000 remain.
        for (int i = 0; i < 1000; ++i) items.push_back(Tracked(i));
        QCHECK_EQ(items.size(), 1000);
        QCHECK_EQ(Tracked::live, 1000);
        items.erase(items.begin() + 10);
        QCHECK_EQ(items[10].value, 11);
        items.insert(items.begin(), Tracked(-1));
        QCHECK_EQ(items.front().value, -1);
        QCHECK_EQ(items.back().value, 999);
        // If this append reallocates, the new element must be built from items[0] before the old
        // storage is destroyed.
        items.emplace_back(items[0]);  // an argument inside the storage that grows
        QCHECK_EQ(items.back().value, -1);
        std::vector<Tracked> copy(items);
        std::vector<Tracked> moved(std::move(items));
        QCHECK(items.empty() && moved.size() == copy.size());
        // `items` was emptied by the move, so it takes over the 1001 copies and `copy` is left
        // empty.
        copy.swap(items);
        QCHECK_EQ(items.size(), 1001);
        items.pop_back();
        items.resize(3);
        QCHECK_EQ(items.size(), 3);
        // Three are left in `items` after the resize, and `moved` still holds its 1001.
        QCHECK_EQ(Tracked::live, 3 + 1001);
        items.clear();
    }
    QCHECK_EQ(Tracked::live, 0);
}

QTEST(UniquePtrOwnsAndReleases) {
    {
        std::unique_ptr<Tracked> one = std::make_unique<Tracked>(7);
        QCHECK(one != nullptr && one->value == 7);
        std::unique_ptr<Tracked> other(std::move(one));
        QCHECK(one == nullptr && other);
        // release gives up ownership without destroying the object, so the count stays 1 until
        // reset hands it back.
        Tracked* raw = other.release();
        QCHECK_EQ(Tracked::live, 1);
        other.reset(raw);
        // The array form must destroy all three elements; with the single object above, 1 + 3 = 4
        // are live.
        std::unique_ptr<Tracked[]> many(new Tracked[3]);
        QCHECK_EQ(Tracked::live, 4);
    }
    QCHECK_EQ(Tracked::live, 0);
}

QTEST(LimitsAlgorithmsAndUtilities) {
    QCHECK(std::numeric_limits<uint32_t>::max() == 0xFFFFFFFFu);
    QCHECK(std::numeric_limits<int64_t>::min() == LLONG_MIN);
    QCHECK(!std::numeric_limits<unsigned>::is_signed && std::numeric_limits<int>::is_signed);
    QCHECK_EQ(std::min(3, 5), 3);
    QCHECK_EQ(std::max(3, 5), 5);
    QCHECK_EQ(std::clamp(9, 0, 4), 4);
    int a = 1, b = 2;
    std::swap(a, b);
    QCHECK(a == 2 && b == 1);
    QCHECK_EQ(std::exchange(a, 9), 2);
    int values[] = {4, 5, 6};
    QCHECK(std::find(values, values + 3, 5) == values + 1);
    // A 64-byte boundary has its low six bits clear, which the mask 63 tests. Such memory must go
    // back through the aligned operator delete with the same alignment.
    void* memory = operator new(64, std::align_val_t(64));
    QCHECK((reinterpret_cast<uintptr_t>(memory) & 63) == 0);
    operator delete(memory, std::align_val_t(64));
}

int main() { return harness::RunAllTests("msvc_shims_test"); }
