// The binary interface of quorvex.dll as a program built by a Microsoft-ABI
// compiler sees it: the vftables of the exported classes, in the slot order
// the library documents (one destructor slot, 0, then the operations), called
// both directly by slot number and by the DLL through the program's own
// overrides; and C++ exceptions through msvcrt.dll's handler, within the
// program and from the program into the DLL, with (on i686) every handler on
// the way listed in its image's SafeSEH table.
#include <cstdio>
#include <cstring>
#include <new>
#include <windows.h>

#include "harness.h"
#include "quorvex.h"
#include "quorvex_io.h"
#include "tasks.h"

using msvc_test::CallSlot;
using msvc_test::Counters;
using msvc_test::HeapTask;
using msvc_test::QuorvexExport;
using msvc_test::VftableOf;
using quorvex::Task;
using quorvex::ThreadLoop;
using quorvex::ThreadLoopForIO;
using quorvex::ThreadPool;

namespace {

// Task: slot 0 the (scalar deleting) destructor, slot 1 Execute.
class SlotTask : public Task {
public:
    SlotTask(bool* executed, bool* destroyed) : executed_(executed), destroyed_(destroyed) {}
    ~SlotTask() override { *destroyed_ = true; }
    void Execute() override { *executed_ = true; }

private:
    bool* executed_;
    bool* destroyed_;
};

// Thread: slot 0 the destructor, slot 1 Run.
class SlotThread : public quorvex::Thread {
public:
    ~SlotThread() override { Wait(); }
    void Run() override { ran_on = GetCurrentThreadId(); }
    DWORD ran_on = 0;
};

// ThreadLoop and ThreadLoopForIO: slot 1 is the private CreateLoop, which
// Start calls; an override that installs no pump leaves a loop that does not
// start and whose posts stay queued.
template <class Loop>
class NoPumpLoop : public Loop {
public:
    int create_calls = 0;

private:
    void CreateLoop() override { ++create_calls; }
};

// IOHandler: slot 0 the destructor, slot 1 OnIOCompleted.
class RecordingHandler : public ThreadLoopForIO::IOHandler {
public:
    void OnIOCompleted(ThreadLoopForIO::IOContext* context, quorvex::Overlapped* overlapped, unsigned long bytes,
                       unsigned long error) override {
        this->context = context;
        this->overlapped = overlapped;
        this->bytes = bytes;
        this->error = error;
        thread = GetCurrentThreadId();
        done.Set();
    }
    ThreadLoopForIO::IOContext* context = nullptr;
    quorvex::Overlapped* overlapped = nullptr;
    unsigned long bytes = 0;
    unsigned long error = 0;
    DWORD thread = 0;
    harness::Event done;
};

// Records the thread a task ran on.
class ThreadIdTask : public Task {
public:
    void Execute() override { thread = GetCurrentThreadId(); }
    DWORD thread = 0;
};


// A task whose destructor throws (Task's destructor allows it): the library
// absorbs what the destructor of a discarded task throws.
class ThrowingTask : public Task {
public:
    explicit ThrowingTask(Counters* counters) : counters_(counters) {}
    ~ThrowingTask() override {
        InterlockedIncrement(&counters_->destroyed);
        throw 42;
    }
    void Execute() override {}

private:
    Counters* counters_;
};

// An overlapped temporary file, deleted when closed.
struct TemporaryFile {
    HANDLE handle = nullptr;
    TemporaryFile() {
        char folder[MAX_PATH];
        char path[MAX_PATH];
        if (GetTempPathA(MAX_PATH, folder) == 0 || GetTempFileNameA(folder, "qvx", 0, path) == 0) return;
        HANDLE file = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_FLAG_OVERLAPPED | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (file != INVALID_HANDLE_VALUE) handle = file;
    }
    ~TemporaryFile() {
        if (handle != nullptr) CloseHandle(handle);
    }
};

}  // namespace

QTEST(TaskSlotsAreDestructorThenExecute) {
    bool executed = false;
    bool destroyed = false;
    SlotTask* task = new SlotTask(&executed, &destroyed);
    CallSlot<void>(task, 1);
    QCHECK(executed && !destroyed);
    CallSlot<void*>(task, 0, 1u);  // scalar deleting destructor, flag 1: destroy and free
    QCHECK(destroyed);

    // The DLL runs a posted task through slot 1 and deletes a discarded one
    // through slot 0.
    bool ran = false;
    bool ran_destroyed = false;
    bool discarded = false;
    bool discarded_destroyed = false;
    SlotTask kept(&ran, &ran_destroyed);
    ThreadLoop loop;
    loop.PostTask(new SlotTask(&discarded, &discarded_destroyed), false);
    loop.ClearTask();
    QCHECK(discarded_destroyed && !discarded);
    QCHECK(loop.Start());
    loop.PostTask(&kept, true);
    QCHECK(ran && !ran_destroyed);
    loop.Wait(false);
}

QTEST(ThreadSlotsAreDestructorThenRun) {
    SlotThread thread;
    CallSlot<void>(&thread, 1);
    QCHECK_EQ(thread.ran_on, GetCurrentThreadId());
    thread.ran_on = 0;
    QCHECK(thread.Start());
    thread.Wait();
    QCHECK(thread.ran_on != 0 && thread.ran_on != GetCurrentThreadId());

    SlotThread* owned = new SlotThread;
    QCHECK(owned->Start());
    CallSlot<void*>(owned, 0, 1u);  // the virtual destructor joins and frees
}

QTEST(ExportedVftablesHaveTheDocumentedSlots) {
    ThreadLoop loop;
    ThreadLoopForIO io_loop;
    ThreadPool pool;
    void** loop_vftable = static_cast<void**>(QuorvexExport("??_7ThreadLoop@quorvex@@6B@"));
    void** io_vftable = static_cast<void**>(QuorvexExport("??_7ThreadLoopForIO@quorvex@@6B@"));
    void** pool_vftable = static_cast<void**>(QuorvexExport("??_7ThreadPool@quorvex@@6B@"));
    QCHECK(loop_vftable != nullptr && io_vftable != nullptr && pool_vftable != nullptr);
    QCHECK(VftableOf(&loop) == loop_vftable);
    QCHECK(VftableOf(&io_loop) == io_vftable);
    QCHECK(VftableOf(&pool) == pool_vftable);
    // Slot 1 of each loop's table is its own CreateLoop; slot 0 is one
    // destructor (the GNU ABI would put a second destructor there).
#if defined(_M_IX86)
    // private: virtual void __thiscall ...::CreateLoop(void)
    const char* loop_create = "?CreateLoop@ThreadLoop@quorvex@@EAEXXZ";
    const char* io_create = "?CreateLoop@ThreadLoopForIO@quorvex@@EAEXXZ";
#else
    // private: virtual void __cdecl ...::CreateLoop(void) __ptr64
    const char* loop_create = "?CreateLoop@ThreadLoop@quorvex@@EEAAXXZ";
    const char* io_create = "?CreateLoop@ThreadLoopForIO@quorvex@@EEAAXXZ";
#endif
    QCHECK(loop_vftable[1] == QuorvexExport(loop_create));
    QCHECK(io_vftable[1] == QuorvexExport(io_create));
    QCHECK(loop_vftable[0] != io_vftable[0]);
    // The abstract classes' tables are exported for the program's classes.
    QCHECK(QuorvexExport("??_7Task@quorvex@@6B@") != nullptr);
    QCHECK(QuorvexExport("??_7Thread@quorvex@@6B@") != nullptr);
    QCHECK(QuorvexExport("??_7IOHandler@ThreadLoopForIO@quorvex@@6B@") != nullptr);
}

QTEST(StartCallsTheProgramsCreateLoopThroughSlot1) {
    Counters counters;
    NoPumpLoop<ThreadLoop> loop;
    QCHECK(!loop.Start());  // no pump: no thread
    QCHECK_EQ(loop.create_calls, 1);
    loop.PostTask(new HeapTask(&counters), false);
    QCHECK(!loop.Start());  // a later Start tries again
    QCHECK_EQ(loop.create_calls, 2);
    loop.Wait(true);
    QCHECK_EQ(counters.Executed(), 0);
    QCHECK_EQ(counters.Destroyed(), 1);

    NoPumpLoop<ThreadLoopForIO> io_loop;
    QCHECK(!io_loop.Start());
    QCHECK_EQ(io_loop.create_calls, 1);
    ThreadLoopForIO::IOContext context{nullptr};
    io_loop.RegisterIOHandle(INVALID_HANDLE_VALUE, &context);  // no pump: nothing happens
}

QTEST(IOHandlerSlot1IsOnIOCompleted) {
    RecordingHandler handler;
    ThreadLoopForIO::IOContext direct{&handler};
    quorvex::Overlapped record;
    CallSlot<void>(&handler, 1, &direct, &record, 7ul, 5ul);
    QCHECK(handler.context == &direct && handler.overlapped == &record);
    QCHECK_EQ(handler.bytes, 7);
    QCHECK_EQ(handler.error, 5);

    // The I/O loop dispatches a completion through the same slot.
    RecordingHandler dispatched;
    TemporaryFile file;
    QCHECK(file.handle != nullptr);
    if (file.handle == nullptr) return;
    ThreadLoopForIO loop;
    ThreadLoopForIO::IOContext context{&dispatched};
    QCHECK(loop.Start());
    loop.RegisterIOHandle(file.handle, &context);
    quorvex::Overlapped write;
    memset(&write, 0, sizeof write);
    QCHECK_EQ(quorvex::io::StartWrite(file.handle, "abc", 3, &write), 0);
    QCHECK(dispatched.done.Wait());
    QCHECK(dispatched.context == &context && dispatched.overlapped == &write);
    QCHECK_EQ(dispatched.bytes, 3);
    QCHECK_EQ(dispatched.error, 0);
    ThreadIdTask probe;
    loop.PostTask(&probe, true);
    QCHECK(dispatched.thread == probe.thread && probe.thread != GetCurrentThreadId());
    loop.Wait(false);
}

// The program's own exceptions go through msvcrt.dll's handler, as the
// DLL's do (the static test makes the library's own handlers catch its
// allocation failures).
QTEST(ExceptionsThrownInTheProgramAreCaughtThere) {
    bool caught = false;
    volatile size_t too_large = size_t(-1) - 64;
    try {
        void* memory = operator new(too_large);
        operator delete(memory);
    } catch (const std::bad_alloc& failure) {
        caught = harness::SameText(failure.what(), "bad allocation");
    }
    QCHECK(caught);
    // Kept in a volatile so that the compiler cannot elide the allocation.
    char* volatile refused = new (std::nothrow) char[too_large];
    QCHECK(refused == nullptr);
    delete[] refused;
}

// Thrown in the program by a discarded task's destructor, caught in the DLL,
// which goes on discarding: the exception crosses the module boundary through
// msvcrt.dll's handler in both directions of the call.
QTEST(ExceptionsFromTheProgramAreCaughtInTheDll) {
    Counters counters;
    ThreadLoop loop;
    loop.PostTask(new ThrowingTask(&counters), false);
    loop.PostTask(new HeapTask(&counters), false);
    loop.ClearTask();
    QCHECK_EQ(counters.Destroyed(), 2);

    ThreadPool pool;
    void* handle = pool.PostTask(new ThrowingTask(&counters), false);
    QCHECK(handle != nullptr);
    QCHECK(pool.AbortTask(handle));
    QCHECK_EQ(counters.Destroyed(), 3);
}

#if defined(_M_IX86)
namespace {

// What the 32-bit exception dispatcher of Windows checks before it calls a
// handler of the thread's chain of registrations (at fs:[0]): the handler's
// image is not marked "no SEH" (0x0400 of DllCharacteristics), and its load
// configuration lists the handler's RVA in the SafeSEH table. Wine calls the
// handler without looking, so this test looks, in the loaded images of the
// program and of quorvex.dll.
struct ImageView {
    const unsigned char* base = nullptr;
    DWORD size = 0;
    WORD characteristics = 0;
    const DWORD* table = nullptr;  // sorted RVAs
    DWORD count = 0;

    explicit ImageView(HMODULE module) : base(reinterpret_cast<const unsigned char*>(module)) {
        if (base == nullptr) return;
        const unsigned char* nt = base + *reinterpret_cast<const LONG*>(base + 0x3C);
        const unsigned char* optional = nt + 4 + 20;  // signature, file header
        size = *reinterpret_cast<const DWORD*>(optional + 56);
        characteristics = *reinterpret_cast<const WORD*>(optional + 70);
        const DWORD config_rva = *reinterpret_cast<const DWORD*>(optional + 96 + 10 * 8);
        const DWORD config_size = *reinterpret_cast<const DWORD*>(optional + 96 + 10 * 8 + 4);
        if (config_rva == 0 || config_size < 72) return;
        const unsigned char* config = base + config_rva;
        table = *reinterpret_cast<const DWORD* const*>(config + 64);
        count = *reinterpret_cast<const DWORD*>(config + 68);
    }
    bool Contains(const void* address) const {
        const unsigned char* at = static_cast<const unsigned char*>(address);
        return base != nullptr && at >= base && at < base + size;
    }
    bool Lists(const void* handler) const {
        if ((characteristics & 0x0400) != 0 || table == nullptr) return false;
        const DWORD rva = static_cast<DWORD>(static_cast<const unsigned char*>(handler) - base);
        for (DWORD i = 0; i < count; ++i) {
            if (table[i] == rva) return true;
        }
        return false;
    }
};

struct ChainCheck {
    int in_program = 0, in_dll = 0;  // registrations whose handler lies there
    int refused = 0;                  // of those, handlers the image does not list
};

// Walks the registrations of its thread when destroyed, which the DLL does
// from within its discarding call.
class ChainCheckingTask : public Task {
public:
    explicit ChainCheckingTask(ChainCheck* check) : check_(check) {}
    ~ChainCheckingTask() override {
        const ImageView program(GetModuleHandleA(nullptr));
        const ImageView dll(GetModuleHandleA("quorvex.dll"));
        struct Registration {
            Registration* next;
            void* handler;
        };
        Registration* registration;
        __asm__ volatile("movl %%fs:0, %0" : "=r"(registration));
        for (; registration != reinterpret_cast<Registration*>(-1); registration = registration->next) {
            const ImageView* owner = program.Contains(registration->handler) ? &program
                                     : dll.Contains(registration->handler)   ? &dll
                                                                             : nullptr;
            if (owner == nullptr) continue;  // a system DLL's
            ++(owner == &program ? check_->in_program : check_->in_dll);
            if (!owner->Lists(registration->handler)) ++check_->refused;
        }
    }
    void Execute() override {}

private:
    ChainCheck* check_;
};

}  // namespace

// The handlers that the program and the DLL register on the way to a
// discarded task's destructor (the DLL's absorbing catch among them) are
// each listed in their image's SafeSEH table, as Windows requires of a
// 32-bit image before it lets a handler run.
QTEST(RegisteredHandlersAreListedInTheirImages) {
    ChainCheck check;
    ThreadLoop loop;
    loop.PostTask(new ChainCheckingTask(&check), false);
    loop.ClearTask();
    QCHECK(check.in_program > 0);
    QCHECK(check.in_dll > 0);
    QCHECK_EQ(check.refused, 0);
}
#endif

namespace {

// A function-local static whose initialiser holds its thread until released,
// so that other threads arrive while it is being initialised.
volatile LONG initialisations = 0;
harness::Event initialiser_entered, initialiser_release;

int SharedValue() {
    static const int value = [] {
        InterlockedIncrement(&initialisations);
        initialiser_entered.Set();
        initialiser_release.Wait();
        return 42;
    }();
    return value;
}

class StaticReader : public quorvex::Thread {
public:
    ~StaticReader() override { Wait(); }
    void Run() override { value = SharedValue(); }
    int value = 0;
};

// An initialiser that throws the first time: the next call initialises.
volatile LONG attempts = 0;
int RetriedValue() {
    static const int value = [] {
        if (InterlockedIncrement(&attempts) == 1) throw 1;
        return 7;
    }();
    return value;
}

}  // namespace

// The guard of function-local statics (the module runtime's
// _Init_thread_header/_footer/_abort): one initialisation however many
// threads arrive, and a retry after an initialiser threw.
QTEST(FunctionLocalStaticsInitialiseOnceAcrossThreads) {
    StaticReader first;
    QCHECK(first.Start());
    QCHECK(initialiser_entered.Wait());
    StaticReader others[4];
    for (StaticReader& reader : others) QCHECK(reader.Start());
    initialiser_release.Set();
    first.Wait();
    QCHECK_EQ(first.value, 42);
    for (StaticReader& reader : others) {
        reader.Wait();
        QCHECK_EQ(reader.value, 42);
    }
    QCHECK_EQ(SharedValue(), 42);
    QCHECK_EQ(initialisations, 1);

    bool threw = false;
    try {
        RetriedValue();
    } catch (int) {
        threw = true;
    }
    QCHECK(threw);
    QCHECK_EQ(RetriedValue(), 7);
    QCHECK_EQ(RetriedValue(), 7);
    QCHECK_EQ(attempts, 2);
}

int main() { return harness::RunAllTests("msvc_abi_test"); }
