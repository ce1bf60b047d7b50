/*
 * quorvex: threads, task loops, an I/O completion loop and a thread pool.
 *
 * Four execution facilities over one small set of ideas:
 *
 *   Thread           a worker thread; derive from it and implement Run().
 *   ThreadLoop       a thread that runs posted Tasks: immediate (optionally
 *                    waiting until the task has run), delayed and idle.
 *   ThreadLoopForIO  a ThreadLoop whose thread also receives the completions
 *                    of the I/O handles registered with it.
 *   ThreadPool       worker threads sharing one first-in-first-out queue.
 *
 * Companion headers: quorvex_io.h (overlapped I/O on an I/O loop),
 * quorvex_timer.h (LoopTimer), quorvex_fn.h (lambdas, futures, jobs) and
 * quorvex_net.h (TCP on an I/O loop).
 *
 * Conventions shared by every class:
 *   - Failures are reported by results (false, null) and by records written
 *     through the yelk log library (module "THREAD", level 5); the library
 *     throws no exception of its own and never lets one out of a
 *     constructor or destructor.
 *   - An object whose construction could not allocate its implementation is
 *     inert: every call does nothing and returns false, null or 0. (A loop
 *     that got its implementation but not the thread object inside it is
 *     not inert; ThreadLoop says what it does.)
 *   - None of the classes can be copied.
 *   - Start, Wait/Waitall, SetMaxThreadSize and destruction of one object
 *     come from one controlling thread at a time. Posts, ClearTask,
 *     AbortTask and GetTaskCount may come from any thread.
 *
 * Task ownership (loop and pool alike): a posted task belongs to the library
 * until its Execute has returned; the library then never touches it again
 * and never deletes it (its owner does). A task that is discarded unrun
 * (ClearTask, Wait(true), Waitall(true), AbortTask, destruction) is deleted
 * through its virtual destructor, so a task that may be discarded must be a
 * single object created with new, and its destructor must not call into the
 * loop or pool that discards it (discarded tasks are destroyed under that
 * object's queue lock; ThreadLoopForIO::RegisterIOHandle is the one call
 * allowed there).
 *
 * This holds for the task of a waiting post too. Any thread may call
 * ClearTask while that task is queued, and the library then deletes it: a
 * task on the poster's stack is safe only where nothing can discard it
 * (no ClearTask, AbortTask, Wait(true), Waitall(true) or destruction while
 * it is queued). Otherwise create it with new, let it delete itself at the
 * end of Execute, and let it leave its results in an object it shares with
 * the poster (a std::shared_ptr), which outlives a discard.
 */
#ifndef QUORVEX_H
#define QUORVEX_H

/* The version of the library these declarations belong to (the build checks
 * that it is the project's version; quorvex.pc and the CMake package carry
 * the same). QUORVEX_VERSION orders versions: 1.2.3 is 10203. */
#define QUORVEX_VERSION_MAJOR 1
#define QUORVEX_VERSION_MINOR 0
#define QUORVEX_VERSION_PATCH 0
#define QUORVEX_VERSION \
    (QUORVEX_VERSION_MAJOR * 10000 + QUORVEX_VERSION_MINOR * 100 + QUORVEX_VERSION_PATCH)

#if defined(_WIN32)
#  if defined(QUORVEX_STATIC)
#    define QUORVEX_API
#  elif defined(QUORVEX_BUILDING_DLL)
#    define QUORVEX_API __declspec(dllexport)
#  else
#    define QUORVEX_API __declspec(dllimport)
#  endif
#else
#  define QUORVEX_API __attribute__((visibility("default")))
#endif

#if defined(_WIN32)
struct _OVERLAPPED;
#endif

namespace quorvex {

class ThreadImpl;
class ThreadLoopImpl;
class ThreadPoolImpl;
class LoopTimer;  /* quorvex_timer.h */

#if defined(_WIN32)
/* The operation record of an overlapped I/O call: OVERLAPPED itself. */
typedef ::_OVERLAPPED Overlapped;
#else
/*
 * The operation record of an overlapped I/O call (see quorvex_io.h). It has
 * the field names of the Windows record so that portable code sets a file
 * offset the same way on both platforms. Zero it before each operation; the
 * library uses Internal and InternalHigh while the operation is in flight.
 */
struct Overlapped {
    unsigned long Internal;      /* pointer-sized, as on Windows */
    unsigned long InternalHigh;
    unsigned int Offset;         /* 32 bits each, as on Windows */
    unsigned int OffsetHigh;
    void* hEvent;
};
#endif

/*
 * A unit of work, implemented by the application. Execute is called at most
 * once per post, on the consuming thread (the loop thread or a pool worker),
 * and must not let an exception escape: no library thread catches it.
 *
 * The destructor is declared noexcept(false) so that a task discarded unrun
 * may throw from its destructor: the discarding call (ClearTask, AbortTask,
 * Wait(true), Waitall(true), destruction) absorbs the exception, the task's
 * memory is released and the call goes on with the next task. Derived
 * destructors inherit the declaration unless they say noexcept themselves.
 * Limit of the 32-bit MinGW-w64 build: quorvex.dll carries its own copy of
 * the compiler's runtime, whose DWARF unwinder cannot unwind from the
 * application's code into the DLL, so a task destructor that throws there
 * ends the process. Task destructors of such applications must not throw,
 * unless the DLLs are built with QUORVEX_SHARED_LIBGCC and the application
 * is linked with -shared-libgcc: both then share one unwinder and the
 * exception is absorbed as described (docs/windows.md). (The 64-bit builds
 * and the Microsoft-ABI builds absorb it as described.)
 */
class QUORVEX_API Task {
public:
    virtual ~Task() noexcept(false);
    virtual void Execute() = 0;
};

/*
 * A worker thread. Derive from it, implement Run, then Start and Wait.
 *
 *   state            Start                      Wait
 *   without thread   creates one -> recorded     nothing
 *                    (false + record on failure)
 *   recorded         true, nothing else          joins -> without thread
 *
 * After Wait has returned, Start runs Run again on a new thread. A Thread
 * whose Run has returned but which was not joined still counts as recorded.
 *
 * Limits the caller must respect:
 *   - Call Wait before the deriving object is destroyed (for example first
 *     thing in the deriving destructor): the Thread destructor joins too,
 *     but only after the deriving part is gone.
 *   - Never call Wait, nor destroy a started Thread, from its own Run.
 */
class QUORVEX_API Thread {
public:
    Thread();
    virtual ~Thread();

    /* Starts a thread running Run. Returns true when a thread is recorded
     * afterwards (also when one already was: then nothing changes); false
     * with the record "<ThreadImpl CreateThread failed %d>" when the
     * thread could not be created. Controlling thread only. */
    bool Start();

    /* Blocks until the recorded thread has ended and forgets it; returns at
     * once when none is recorded. Controlling thread only. */
    void Wait();

    /* The thread body, supplied by the deriving class. */
    virtual void Run() = 0;

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

private:
    friend class ThreadLoopImpl;
    ThreadImpl* impl;
};

/*
 * A thread that runs posted tasks, one at a time, in this order of service:
 * ordinary tasks in posting order; then, when none is waiting, the delayed
 * task at the head of the delayed queue once it is due; then, when nothing
 * else is pending, one idle task per pass.
 *
 *   state          entered by                 left by
 *   constructed    construction               Start
 *   running        Start returning true       Wait
 *   stopped        Wait                       Start (new pump, new thread)
 *   start failed   Start returning false      Start again, or destruction
 *
 * Posts are accepted in every state; they run while, or once, the loop runs.
 *
 * A loop whose construction could allocate its implementation but not the
 * thread object inside it writes "<new ThreadImpl failed>" and is not
 * inert: it accepts and queues posts, GetTaskCount counts them, ClearTask,
 * Wait(true) and destruction destroy them unrun (waking waiting posters),
 * and every Start fails with "<ThreadLoopImpl start failed >", so no task
 * ever runs and a waiting post blocks until its task is discarded.
 *
 * Limits the caller must respect:
 *   1. Do not call Wait from the loop thread (a task or an I/O handler):
 *      it would wait for its own thread.
 *   2. Do not make a waiting PostTask from the loop thread: it waits for a
 *      pass its own thread can never make. A waiting post to a loop that
 *      does not run blocks until another thread starts it (or its task is
 *      discarded).
 *   3. Execute must not throw; the loop thread does not catch exceptions.
 *   4. A task's destructor must not call into the same loop (discarded
 *      tasks are destroyed under the loop's queue lock); only
 *      ThreadLoopForIO::RegisterIOHandle, which takes no lock of the loop,
 *      may be called there.
 *   5. Start, Wait and destruction come from one thread at a time and
 *      never overlap each other.
 */
class QUORVEX_API ThreadLoop {
public:
    ThreadLoop();

    /* Destroying a loop that still runs stops it at once (as Wait(true))
     * and joins its thread first. Tasks still queued are destroyed unrun
     * and waiting posters are woken. */
    virtual ~ThreadLoop();

    /* Creates a pump and starts the loop thread. Returns true when the
     * thread runs (also when it already ran: then nothing changes). Returns
     * false, starting no thread, after the record "<new CLoopPumpDefault
     * failed>" ("<new CLoopPumpForIO failed>" for a ThreadLoopForIO) when
     * the pump cannot be created; after the records "<ThreadImpl
     * CreateThread failed %d>" and "<ThreadLoopImpl start failed >" when
     * the thread cannot be created; and on an inert object. After a false
     * result the queued tasks stay queued, and a later Start tries again.
     * A ThreadLoopForIO whose completion port cannot be made still starts
     * (true, after the record "<CLoopPumpForIO CreateIoCompletionPort
     * failed %d>"): it runs its tasks without ever sleeping, registers no
     * handle, and stops as usual. Controlling thread only. */
    bool Start();

    /* Stops the loop and joins its thread. discard false: every queued task
     * runs first (delayed tasks once due, idle tasks too, and tasks posted
     * while draining), so Wait(false) returns only once the queues are
     * empty: a task that posts itself again (with any of the three posts,
     * a periodic delayed task for example) keeps it from ever returning.
     * Make such a task stop re-posting first, or use Wait(true).
     * discard true: the loop stops after the running task and every queued
     * task is destroyed unrun. Controlling thread only; never from the loop
     * thread. */
    void Wait(bool discard);

    /* Queues task behind every task posted before it. With wait true, returns
     * only after the task's Execute has returned on the loop thread, or
     * after the task was discarded unrun (ClearTask, Wait(true),
     * destruction), in which case it has been deleted. Both end the same
     * way, with nothing returned: the caller cannot tell from the call
     * whether it still owns the task. When the wait cannot be arranged (no
     * memory or no event for it), the call returns at once, without a
     * record, and the task is still queued, as after a non-waiting post: it
     * runs or is discarded later, so it must outlive the call. A null task
     * is ignored. If no entry can be allocated, writes "<ThreadLoopImpl
     * PostTask new failed >" and the task stays with the caller. Any
     * thread; waiting posts never from the loop thread. */
    void PostTask(Task* task, bool wait);

    /* (For timers ordered by deadline, cancellable and re-armable through a
     * handle, see LoopTimer in quorvex_timer.h.)
     * Queues task to run once `milliseconds` have passed, never sooner as
     * std::chrono::steady_clock measures it (delays above 4294967295 are
     * clamped to it). Delayed tasks run in posting order: a
     * delayed task never runs before one posted earlier to the same loop.
     * On allocation failure writes "<ThreadLoopImpl PostDelayTask new
     * failed >" and the task stays with the caller. Any thread. */
    void PostDelayTask(Task* task, unsigned long milliseconds);

    /* Queues task to run when the loop has nothing else to do. On
     * allocation failure writes "<ThreadLoopImpl PostIdleTask new failed >"
     * and the task stays with the caller. Any thread. */
    void PostIdleTask(Task* task);

    /* The number of tasks still queued (immediate, delayed and idle); the
     * task running at this moment and armed LoopTimers are not counted.
     * Any thread. */
    unsigned int GetTaskCount();

    /* Destroys every queued task unrun; the running task is not affected.
     * Waiting posters of discarded tasks are woken. Any thread, also from
     * a task of this loop. */
    void ClearTask();

    /* PostTask(task, false), PostDelayTask and PostIdleTask that say whether
     * the task was queued. False for a null task, on an inert object, or
     * when no entry could be allocated (the post's record is written); the
     * task then stays with the caller. Any thread. */
    bool TryPostTask(Task* task);
    bool TryPostDelayTask(Task* task, unsigned long milliseconds);
    bool TryPostIdleTask(Task* task);

    ThreadLoop(const ThreadLoop&) = delete;
    ThreadLoop& operator=(const ThreadLoop&) = delete;

private:
    /* Installs a new pump of this loop's kind; called by Start. */
    virtual void CreateLoop();

    friend class ThreadLoopForIO;
    friend class LoopTimer;
    friend struct LoopInternals;  /* the library's own free calls on a loop (IsLoopThread, quorvex_io.h) */
    ThreadLoopImpl* impl;
};

/*
 * A ThreadLoop whose thread sleeps on an I/O completion port: besides its
 * tasks it dispatches the completions of the handles registered with it, one
 * at a time, never at the same time as a task, and only in a pass in which
 * no ordinary task was waiting. See quorvex_io.h for starting operations.
 *
 * Limits the caller must respect, besides those of ThreadLoop:
 *   1. Register handles after Start has returned true; never at the same
 *      time as Start or destruction.
 *   2. An IOContext and its handler must stay valid for as long as
 *      completions can arrive for a handle registered with it.
 *   3. Handlers run on the loop thread: no waiting post to the same loop,
 *      no Wait on it.
 *   4. A drain stop (Wait(false)) drains the task queues only: completions
 *      of operations still in flight are not dispatched.
 *
 * Standard output: a post or stop that finds the loop's wake-up already
 * pending merges with it and writes the trace line "CLoopPumpForIO return
 * \r\n" to standard output instead (so a burst of N posts to a busy loop
 * writes up to N lines). A program whose standard output carries data turns
 * the line off with SetIOTraceLine(false) or QUORVEX_IO_TRACE=0 (below).
 */
class QUORVEX_API ThreadLoopForIO : public ThreadLoop {
public:
    struct IOContext;

    /* Receives the completions of the handles registered with a context. */
    class QUORVEX_API IOHandler {
    public:
        virtual ~IOHandler();
        /* Called on the loop thread once per completed operation. error is
         * 0 for a successful operation, otherwise the platform's error code
         * of the failed operation (a Win32 code on Windows, an errno value
         * on Linux). */
        virtual void OnIOCompleted(IOContext* context, Overlapped* overlapped,
                                   unsigned long bytes, unsigned long error) = 0;
    };

    /* The application's record for registered handles; the library reads
     * only `handler` (null: completions are consumed without a call) and
     * never copies, changes or frees the context. Derive from it or embed
     * it first in a larger record to carry per-handle state. */
    struct IOContext {
        IOHandler* handler;
    };

    ThreadLoopForIO();
    virtual ~ThreadLoopForIO();

    /* Associates handle with this loop's completion port, with context as
     * its completion key. Does nothing before Start or on an inert object.
     * Takes none of the loop's locks, so a task destructor may call it
     * while ClearTask or Wait(true) discards that task.
     * A handle belongs to at most one port for its whole life: a second
     * association fails with the record "<RegisterIOHandler
     * CreateIoCompletionPort failed %d>". The caller learns nothing of the
     * outcome. Any thread, within limit 1. */
    void RegisterIOHandle(void* handle, IOContext* context);

    ThreadLoopForIO(const ThreadLoopForIO&) = delete;
    ThreadLoopForIO& operator=(const ThreadLoopForIO&) = delete;

private:
    virtual void CreateLoop();
};

/*
 * Turns the trace line of every I/O loop of the process on or off (see
 * ThreadLoopForIO). It is on by default; the environment variable
 * QUORVEX_IO_TRACE=0, read once when the first line could be written, turns
 * it off (any other value leaves it on). A call overrides the environment,
 * whether it comes before or after that first line, and holds for every
 * line written after it returns. Any thread, at any time.
 */
QUORVEX_API void SetIOTraceLine(bool enabled);

/*
 * True when the calling thread is the thread of `loop`: inside one of its
 * tasks, its timers' tasks or (ThreadLoopForIO) its I/O handlers. False on
 * every other thread, for a loop that does not run, and for an inert loop.
 * For code that must not wait for a loop from the loop's own thread
 * (quorvex_fn.h's Call runs its callable inline there). Any thread.
 */
QUORVEX_API bool IsLoopThread(const ThreadLoop& loop);

/*
 * Worker threads sharing one first-in-first-out queue.
 *
 *   state        entered by                    left by
 *   constructed  construction                  Start
 *   running      Start recording >= 1 worker   Waitall
 *   stopped      Waitall (no workers left)     Start, or destruction
 *
 * Limits the caller must respect:
 *   1. Call SetMaxThreadSize before Start: with the size never set, Start
 *      creates no worker and returns false.
 *   2. A task handle names its task only while the task is queued. Once a
 *      worker took it, or it was aborted or cleared, the same value can be
 *      returned for a later post, and AbortTask with the old value then
 *      discards that later task. No value ever discards a stop that
 *      Waitall queued: Waitall always ends every worker.
 *   3. A waiting post blocks until a worker has run the task (or the task
 *      is discarded), for good if neither ever happens (pool not started,
 *      stopped, or the post made from a task of the same pool while no
 *      other worker is free).
 *   4. Never call Waitall, nor destroy the pool, from one of its tasks.
 *   5. Do not call ClearTask while a Waitall runs.
 *   6. Execute must not throw; a task's destructor must not call the pool.
 *   7. SetMaxThreadSize, Start, Waitall and destruction come from one
 *      thread at a time and never overlap each other.
 */
class QUORVEX_API ThreadPool {
public:
    ThreadPool();

    /* Stops and joins every worker (as Waitall(true)): queued tasks are
     * destroyed unrun, running tasks finish first. */
    virtual ~ThreadPool();

    /* Creates max_thread_size workers, in addition to any that an earlier
     * Start created and no Waitall stopped. Returns true when the pool has
     * at least one worker afterwards. A worker that cannot be allocated or
     * started writes its record and is skipped. Controlling thread only. */
    bool Start();

    /* Stops every worker and joins it. clear false: every task queued before
     * the call runs first. clear true: queued tasks are destroyed unrun
     * first. Afterwards the pool has no workers and can be started again.
     * Controlling thread only; never from a task of this pool. */
    void Waitall(bool clear);

    /* Sets the number of workers the next Start creates; 0 means 10. The
     * size stays set across Waitall: a pool stopped and started again gets
     * as many workers as before without a new call. Controlling thread
     * only. */
    void SetMaxThreadSize(unsigned int size);

    /* Queues task. wait false: returns a non-null task handle at once.
     * wait true: returns null after a worker has run the task's Execute, or
     * after the task was discarded unrun (then it has been deleted); both
     * return null, so the caller cannot tell from the result whether it
     * still owns the task. If the wait cannot be arranged it returns a
     * handle at once, like a non-waiting post, with the task still queued.
     * Returns null, with the record "<ThreadPoolImpl PostTask New Failed>",
     * when no entry can be allocated, or no room when the queue must grow;
     * the task then stays with the caller and the queue is unchanged.
     * A null task is a stop request: the worker that takes it ends. Any
     * thread. */
    void* PostTask(Task* task, bool wait);

    /* Removes the still queued task named by handle, destroys it unrun and
     * returns true; false for a null handle, a task already taken (see
     * limit 2) and a stop that Waitall queued. The handle is looked for
     * among the queued entries, a scan of the queue under the pool's lock
     * (its cost grows with the queue's length), and never read through: a
     * handle whose task has left the queue is safe to pass, but names a
     * later task that got the same value. Any thread. */
    bool AbortTask(void* handle);

    /* Destroys every queued task unrun; running tasks are not affected.
     * Any thread (but see limit 5). */
    void ClearTask();

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

private:
    friend struct PoolInternals;  /* the library's own free calls on a pool (quorvex_metrics.h) */
    ThreadPoolImpl* impl;
};

}  // namespace quorvex

#endif  // QUORVEX_H
