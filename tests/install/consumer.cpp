// A program outside the tree: includes the installed headers only.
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

int traces = 0;
void Sink(int level, const char*, const char* message, void*) {
    if (level == 2 && std::strstr(message, "ThreadPoolImpl PostTask") != nullptr) ++traces;
}

}  // namespace

int main() {
    yelk_set_sink(Sink, nullptr);
    Count task;
    quorvex::ThreadLoop loop;
    if (!loop.Start()) return 1;
    loop.PostTask(&task, true);
    loop.Wait(false);

    quorvex::ThreadPool pool;
    pool.SetMaxThreadSize(2);
    if (!pool.Start()) return 1;
    pool.PostTask(&task, true);
    pool.Waitall(false);
    yelk_set_sink(nullptr, nullptr);

    loop.PostTask(new ThrowOnDiscard, false);  // the loop is stopped: both stay queued
    loop.PostTask(new ThrowOnDiscard, false);
    loop.ClearTask();
    pool.AbortTask(pool.PostTask(new ThrowOnDiscard, false));  // the pool is stopped too
    pool.PostTask(new ThrowOnDiscard, false);
    pool.ClearTask();

    std::printf("consumer: %d runs, %d pool traces, %d throwing destructors absorbed\n", runs.load(), traces,
                thrown.load());
    return runs == 2 && traces >= 3 && thrown == 4 ? 0 : 1;
}
