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
    std::printf("consumer: %d runs, %d pool traces\n", runs.load(), traces);
    return runs == 2 && traces >= 3 ? 0 : 1;
}
