// An MSVC-ABI application of the installed library: a loop runs a waiting
// post, a pool writes its post trace through the application's yelk sink.
// Prints what it checked; exits 0 when everything held.
#include <cstdio>
#include <cstring>
#include <windows.h>

#include "quorvex.h"
#include "yelk.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what) {
    printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

class CountingTask : public quorvex::Task {
public:
    void Execute() override { InterlockedIncrement(&runs); }
    volatile LONG runs = 0;
};

// Keeps the last record: the trace that the pool's post writes.
char last_record[256];
int last_level = 0;

void Capture(int level, const char*, const char* message, void*) {
    last_level = level;
    strncpy(last_record, message, sizeof last_record - 1);
}

}  // namespace

int main() {
    CountingTask looped, pooled;
    quorvex::ThreadLoop loop;
    Check(loop.Start(), "loop starts");
    loop.PostTask(&looped, true);
    Check(looped.runs == 1, "waiting post to the loop returns after the task ran");
    loop.Wait(false);

    yelk_set_sink(Capture, nullptr);
    quorvex::ThreadPool pool;
    pool.SetMaxThreadSize(1);
    Check(pool.Start(), "pool starts");
    Check(pool.PostTask(&pooled, true) == nullptr && pooled.runs == 1,
          "waiting post to the pool returns null after the task ran");
    yelk_set_sink(nullptr, nullptr);  // before Waitall's own posts
    pool.Waitall(false);
    char expected[256];
    snprintf(expected, sizeof expected,
             "<.\\threadpoolImpl [151] - quorvex::ThreadPoolImpl::PostTask> <ThreadPoolImpl PostTask %p bWait=true>",
             static_cast<void*>(&pooled));
    Check(last_level == YELK_LEVEL_TRACE && strcmp(last_record, expected) == 0, "the pool's post trace reaches the sink");

    printf("%s\n", failures == 0 ? "consumer: all checks passed" : "consumer: checks failed");
    return failures == 0 ? 0 : 1;
}
