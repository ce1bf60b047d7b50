// An application of the installed library: runs a loop and a pool, and
// checks through the log sink the pool's post trace and the failure record
// of a handle registered with two I/O loops. Prints what it saw; exits 0
// when everything matched.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

#include "quorvex.h"
#include "quorvex_io.h"
#include "yelk.h"

namespace {

struct Record {
    int level;
    std::string module;
    std::string message;
};

std::mutex records_lock;
std::vector<Record> records;

void Capture(int level, const char* module, const char* message, void*) {
    std::lock_guard<std::mutex> guard(records_lock);
    records.push_back({level, module ? module : "", message});
}

std::vector<Record> TakeRecords() {
    std::lock_guard<std::mutex> guard(records_lock);
    std::vector<Record> taken;
    taken.swap(records);
    return taken;
}

// Counts its runs; posted again and again, never discarded.
class CountingTask : public quorvex::Task {
public:
    void Execute() override { ++runs; }
    int runs = 0;
};

// A task whose destructor throws compiles against the installed header.
// It is discarded only where the exception can pass into quorvex.dll: not
// in the 32-bit build (quorvex.h, Task), where a discard would end the
// program, unless both the DLLs and this program take libgcc from its DLL
// (QUORVEX_EXTERNAL_SHARED_LIBGCC: the library built with
// QUORVEX_SHARED_LIBGCC, this program linked with -shared-libgcc).
int thrown = 0;
class ThrowingDestructor : public quorvex::Task {
public:
    ~ThrowingDestructor() noexcept(false) override {
        ++thrown;
        throw 1;
    }
    void Execute() override {}
};

int failures = 0;

void Check(bool ok, const char* what) {
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    if (!ok) ++failures;
}

std::string Format(const char* format, const void* pointer, const char* wait) {
    char text[256];
    std::snprintf(text, sizeof text, format, pointer, wait);
    return text;
}

// Immediate, delayed and idle tasks all run before a draining stop returns.
void RunLoop() {
    quorvex::ThreadLoop loop;
    CountingTask immediate, delayed, idle;
    Check(loop.Start(), "loop starts");
    loop.PostDelayTask(&delayed, 5);
    loop.PostIdleTask(&idle);
    loop.PostTask(&immediate, true);
    Check(immediate.runs == 1, "waiting post to the loop returns after the task ran");
    loop.Wait(false);
    Check(delayed.runs == 1 && idle.runs == 1, "draining stop runs delayed and idle tasks");
}

// Every post writes the level-2 trace with the task and the wait flag; all
// tasks run before a draining Waitall returns.
void RunPool() {
    quorvex::ThreadPool pool;
    CountingTask first, second;
    pool.SetMaxThreadSize(2);
    Check(pool.Start(), "pool starts");
    TakeRecords();
    Check(pool.PostTask(&first, false) != nullptr, "non-waiting post returns a handle");
    Check(pool.PostTask(&second, true) == nullptr, "waiting post returns null after the task ran");
    Check(second.runs == 1, "waiting post to the pool returns after the task ran");
    std::vector<Record> traces = TakeRecords();
    pool.Waitall(false);
    Check(first.runs == 1, "draining Waitall runs the queued task");

    const char* trace =
        "<.\\threadpoolImpl [151] - quorvex::ThreadPoolImpl::PostTask> "
        "<ThreadPoolImpl PostTask %p bWait=%s>";
    const bool traced = traces.size() == 2 && traces[0].level == YELK_LEVEL_TRACE && traces[1].level == YELK_LEVEL_TRACE &&
                        traces[0].module == "THREAD" && traces[1].module == "THREAD" &&
                        traces[0].message == Format(trace, &first, "false") &&
                        traces[1].message == Format(trace, &second, "true");
    for (const Record& record : traces) std::printf("  [%d] %s %s\n", record.level, record.module.c_str(), record.message.c_str());
    Check(traced, "each pool post writes its trace record");
}

// A handle the I/O loops can register: an overlapped temporary file on
// Windows, a pipe end elsewhere.
struct OverlappedHandle {
    void* handle = nullptr;
#if defined(_WIN32)
    OverlappedHandle() {
        char folder[MAX_PATH], path[MAX_PATH];
        if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "qvx", 0, path) == 0) return;
        HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) handle = file;
    }
    ~OverlappedHandle() {
        if (handle != nullptr) CloseHandle(handle);
    }
#else
    int ends[2] = {-1, -1};
    OverlappedHandle() {
        if (pipe2(ends, O_CLOEXEC) == 0) handle = quorvex::io::HandleFromFd(ends[0]);
    }
    // Close releases the read end together with its handle.
    ~OverlappedHandle() {
        if (handle != nullptr) {
            quorvex::io::Close(handle);
        } else if (ends[0] >= 0) {
            close(ends[0]);
        }
        if (ends[1] >= 0) close(ends[1]);
    }
#endif
};

// A handle belongs to one completion port for its whole life: registering it
// with a second I/O loop fails with a level-5 record.
void RunSecondRegistration() {
    OverlappedHandle file;
    Check(file.handle != nullptr, "an overlapped handle is opened");
    if (file.handle == nullptr) return;
    quorvex::ThreadLoopForIO first, second;
    quorvex::ThreadLoopForIO::IOContext context{nullptr};
    Check(first.Start() && second.Start(), "two I/O loops start");
    TakeRecords();
    first.RegisterIOHandle(file.handle, &context);
    Check(TakeRecords().empty(), "the first registration writes nothing");
    second.RegisterIOHandle(file.handle, &context);
    std::vector<Record> failure = TakeRecords();
    first.Wait(false);
    second.Wait(false);

    const std::string prefix =
        "<.\\LoopPump [224] - CLoopPumpForIO::RegisterIOHandler> "
        "<RegisterIOHandler CreateIoCompletionPort failed ";
    const bool recorded = failure.size() == 1 && failure[0].level == YELK_LEVEL_FAILURE && failure[0].module == "THREAD" &&
                          failure[0].message.compare(0, prefix.size(), prefix) == 0 &&
                          failure[0].message.back() == '>';
    for (const Record& record : failure) std::printf("  [%d] %s %s\n", record.level, record.module.c_str(), record.message.c_str());
    Check(recorded, "the second registration writes its failure record");
}

// Every discarding call absorbs what a discarded task's destructor throws,
// and goes on with the tasks behind it.
void RunThrowingDestructors() {
#if defined(_WIN32) && !defined(_WIN64) && !defined(QUORVEX_EXTERNAL_SHARED_LIBGCC)
    std::printf("skipped: throwing task destructors (32-bit build)\n");
#else
    {
        quorvex::ThreadLoop loop;  // never started: the tasks stay queued
        loop.PostTask(new ThrowingDestructor, false);
        loop.PostDelayTask(new ThrowingDestructor, 0);
        loop.PostIdleTask(new ThrowingDestructor);
        loop.ClearTask();
        Check(thrown == 3 && loop.GetTaskCount() == 0, "the loop's ClearTask absorbs throwing destructors");
        Check(loop.Start(), "loop starts");
        loop.Wait(false);
        loop.PostTask(new ThrowingDestructor, false);
        loop.PostIdleTask(new ThrowingDestructor);
        loop.Wait(true);  // a stopped loop: discards what is queued
        Check(thrown == 5, "the loop's discarding Wait absorbs throwing destructors");
        loop.PostTask(new ThrowingDestructor, false);
        loop.PostDelayTask(new ThrowingDestructor, 0);
    }
    Check(thrown == 7, "the loop's destructor absorbs throwing destructors");
    {
        quorvex::ThreadPool pool;  // never started either
        const bool aborted = pool.AbortTask(pool.PostTask(new ThrowingDestructor, false));
        pool.PostTask(new ThrowingDestructor, false);
        pool.ClearTask();
        Check(aborted && thrown == 9, "the pool's AbortTask and ClearTask absorb throwing destructors");
        pool.PostTask(new ThrowingDestructor, false);
        pool.PostTask(new ThrowingDestructor, false);
        pool.Waitall(true);
        Check(thrown == 11, "the pool's discarding Waitall absorbs throwing destructors");
        pool.PostTask(new ThrowingDestructor, false);
    }
    Check(thrown == 12, "the pool's destructor absorbs throwing destructors");
#endif
}

}  // namespace

int main() {
    yelk_set_sink(Capture, nullptr);
    RunLoop();
    RunPool();
    RunSecondRegistration();
    RunThrowingDestructors();
    yelk_set_sink(nullptr, nullptr);
    std::printf("%s\n", failures == 0 ? "external program: all checks passed" : "external program: checks failed");
    return failures == 0 ? 0 : 1;
}
