// A program outside the tree: includes the installed headers only.
//
// Built three ways by check-install.sh (CMake package, pkg-config, plain
// compiler line), each passing the version its packaging announced as
// QUORVEX_EXPECTED_VERSION; against a ThreadSanitizer build of the library
// it is built with -fsanitize=thread and must run without a report.
#include <quorvex.h>
#include <yelk.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

std::atomic<int> runs{0};

class Count : public quorvex::Task {
public:
    void Execute() override { runs++; }
};

// Its destructor throws; the library absorbs that when it discards the task
// unrun, here across the boundary of the shared library.
std::atomic<int> thrown{0};
class ThrowOnDiscard : public quorvex::Task {
public:
    ~ThrowOnDiscard() noexcept(false) override {
        thrown++;
        throw 1;
    }
    void Execute() override {}
};

// Leaves its result in a plain field: the poster reads it once its waiting
// post has returned, with no synchronisation of its own. The library's hand
// back of the entry orders the write before the read.
class Square : public quorvex::Task {
public:
    explicit Square(int value) : value(value) {}
    void Execute() override { result = value * value; }
    int value;
    int result = 0;
};

int traces = 0;
void Sink(int level, const char*, const char* message, void*) {
    if (level == YELK_LEVEL_TRACE && std::strstr(message, "ThreadPoolImpl PostTask") != nullptr) ++traces;
}

bool VersionMatches() {
#if defined(QUORVEX_EXPECTED_VERSION)
    char version[32];
    std::snprintf(version, sizeof version, "%d.%d.%d", QUORVEX_VERSION_MAJOR, QUORVEX_VERSION_MINOR,
                  QUORVEX_VERSION_PATCH);
    const bool same = std::strcmp(version, QUORVEX_EXPECTED_VERSION) == 0 &&
                      QUORVEX_VERSION == QUORVEX_VERSION_MAJOR * 10000 + QUORVEX_VERSION_MINOR * 100 +
                                             QUORVEX_VERSION_PATCH;
    if (!same) std::printf("consumer: quorvex.h says %s, the package %s\n", version, QUORVEX_EXPECTED_VERSION);
    return same;
#else
    return true;
#endif
}

}  // namespace

int main() {
    yelk_set_sink(Sink, nullptr);
    Count task;
    int squares = 0;
    quorvex::ThreadLoop loop;
    if (!loop.Start()) return 1;
    loop.PostTask(&task, true);
    for (int i = 1; i <= 100; ++i) {
        Square square(i);
        loop.PostTask(&square, true);
        if (square.result == i * i) ++squares;
    }
    loop.Wait(false);

    quorvex::ThreadPool pool;
    pool.SetMaxThreadSize(2);
    if (!pool.Start()) return 1;
    pool.PostTask(&task, true);
    for (int i = 1; i <= 100; ++i) {
        Square square(i);
        if (pool.PostTask(&square, true) == nullptr && square.result == i * i) ++squares;
    }
    pool.Waitall(false);
    yelk_set_sink(nullptr, nullptr);

    loop.PostTask(new ThrowOnDiscard, false);  // the loop is stopped: both stay queued
    loop.PostTask(new ThrowOnDiscard, false);
    loop.ClearTask();
    pool.AbortTask(pool.PostTask(new ThrowOnDiscard, false));  // the pool is stopped too
    pool.PostTask(new ThrowOnDiscard, false);
    pool.ClearTask();

    std::printf("consumer: %d runs, %d of 200 waited results, %d pool traces, %d throwing destructors absorbed\n",
                runs.load(), squares, traces, thrown.load());
    return runs == 2 && squares == 200 && traces >= 103 && thrown == 4 && VersionMatches() ? 0 : 1;
}
