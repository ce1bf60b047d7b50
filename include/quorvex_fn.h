/*
 * quorvex_fn.h: callables, results and safe cancellation over the classic
 * Task API. Header-only; works with ThreadLoop, ThreadLoopForIO and
 * ThreadPool on every platform the library builds for.
 *
 *   fn::Post(loop, f)              run f() on the loop thread (also PostDelayed,
 *   fn::Post(pool, f)              PostIdle), or on a pool worker
 *   fn::Submit(loop|pool, f)       run f(), get its result as a std::future
 *   fn::Spawn(loop|pool, f)        the same, with a Job handle whose Cancel is
 *                                  safe at any time
 *   fn::Call(loop, f)              run f() on the loop thread and wait for its
 *                                  result (or its exception); on the loop's
 *                                  own thread f runs inline, at once
 *   fn::MakeTimer(loop, f)         a LoopTimer (quorvex_timer.h) running f()
 *   fn::Waitall(pool, clear)       stop the pool and discard what it still
 *                                  holds: no job is left waiting on it
 *
 * What every call guarantees:
 *   - A callable is stored by value (decayed) in one allocation, together
 *     with everything the call needs (the Task, the result's shared state,
 *     the Job's cancel state): one allocation per callable, besides the
 *     library's own entry.
 *   - The callable is invoked at most once (a timer's at each firing), on
 *     the loop thread or a pool worker, and destroyed exactly once: after it
 *     ran, or when its task is discarded unrun (ClearTask, Wait(true),
 *     Waitall(true), destruction of the pool), or after a Job was cancelled
 *     and the library let go of its task.
 *   - No exception escapes a task's Execute through this layer. Submit, Spawn
 *     and Call hand an exception of the callable to whoever gets the result;
 *     Post and timers, which have nobody to hand it to, write the record
 *     "<%s [%d] - %s> <callable threw: %s>" (level 5, module "THREAD",
 *     source ".\quorvex_fn", line 1 for posts and 2 for timers, function
 *     "quorvex::fn::Post" or "quorvex::fn::MakeTimer", the exception's
 *     what() or "unknown exception") through yelk and go on.
 *   - A task that could not be queued (an inert loop or pool, or no memory
 *     for the library's entry, whose record the library writes) is destroyed
 *     at once: Post returns false, Submit, Spawn and Call throw PostFailed.
 *     When this layer's own allocation fails, Post returns false and the
 *     others throw std::bad_alloc.
 *
 * Costs (bench/fn_bench.cpp): a post adds only the callable's allocation
 * to the library's post. Cancelling or discarding a job costs the standard
 * library's broken_promise exception (two small allocations); fulfilling a
 * std::promise costs a call_once, a system call with glibc.
 *
 * Programs that use this header link the yelk library too (the CMake target
 * quorvex::quorvex does so; by hand add -lyelk).
 *
 * Limits the caller must respect (besides those of quorvex.h):
 *   1. Call from another thread waits for the loop thread: only on a loop
 *      that runs or will be started by another thread. (From the loop's own
 *      thread it does not wait: it runs the callable inline.) Waiting on a
 *      future or Job of a loop from that loop's own thread never ends.
 *   2. A callable's destructor runs where the library discards its task,
 *      under the loop's or pool's queue lock: it must not call into that
 *      loop or pool.
 *   3. A pool runs jobs only while it has workers. On a pool without any
 *      (Start never gave it one: SetMaxThreadSize was not called, or no
 *      worker could be started; or Waitall stopped them) jobs queue for the
 *      next Start that gives it workers, and the pool's own Waitall(false)
 *      returns at once, running and discarding nothing: the future (or
 *      Job::Get) of such a job waits until a Start, or until the job is
 *      cancelled or discarded. Check Start's result, and stop a pool whose
 *      futures anyone waits for with fn::Waitall rather than the pool's own
 *      Waitall: once it has returned, every job posted before the call has
 *      run or been discarded (broken_promise), worker or no worker.
 */
#ifndef QUORVEX_FN_H
#define QUORVEX_FN_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "quorvex.h"
#include "quorvex_timeline.h"
#include "quorvex_timer.h"
#include "yelk.h"

namespace quorvex {
namespace fn {

/* Thrown by Submit, Spawn and Call when the task could not be queued (see
 * above); the callable has been destroyed unrun. */
class PostFailed : public std::runtime_error {
public:
    PostFailed() : std::runtime_error("quorvex: the task could not be queued") {}
};

/* Thrown by Call when the loop discarded the call's task unrun (ClearTask,
 * Wait(true), destruction); the callable has been destroyed unrun. */
class TaskDiscarded : public std::runtime_error {
public:
    TaskDiscarded() : std::runtime_error("quorvex: the task was discarded before it ran") {}
};

namespace detail {

// Invokes f, writing the record for an exception that nobody can receive.
template <typename F>
void InvokeAndReport(F& f, int line, const char* function) noexcept {
    try {
        f();
    } catch (const std::exception& error) {
        yelk_write(5, "THREAD", "<%s [%d] - %s> <callable threw: %s>", ".\\quorvex_fn", line, function, error.what());
    } catch (...) {
        yelk_write(5, "THREAD", "<%s [%d] - %s> <callable threw: %s>", ".\\quorvex_fn", line, function,
                   "unknown exception");
    }
}

// A fire-and-forget task: runs the callable, then deletes itself (the
// library never touches a task after its Execute has returned).
template <typename F>
class PostedTask final : public Task {
public:
    template <typename G>
    explicit PostedTask(G&& f) : f_(std::forward<G>(f)) {}
    void Execute() override {
        InvokeAndReport(f_, 1, "quorvex::fn::Post");
        delete this;
    }

private:
    F f_;
};

// A timer task: runs the callable at every firing; the timer deletes it.
template <typename F>
class TimerTask final : public Task {
public:
    template <typename G>
    explicit TimerTask(G&& f) : f_(std::forward<G>(f)) {}
    void Execute() override { InvokeAndReport(f_, 2, "quorvex::fn::MakeTimer"); }

private:
    F f_;
};

// The alignment a job's block guarantees: what operator new gives (and at
// most that of std::max_align_t), for the header, the arena and the task.
constexpr size_t kBlockAlignment = alignof(std::max_align_t) < __STDCPP_DEFAULT_NEW_ALIGNMENT__
                                       ? alignof(std::max_align_t)
                                       : __STDCPP_DEFAULT_NEW_ALIGNMENT__;

// Who got to a job first. Exactly one party moves the job out of kPending,
// with one compare-exchange, and that party alone fulfils and destroys the
// promise: the runner (kRunning), a Job's Cancel (kCancelled) or the
// destructor of a task discarded unrun (kDiscarded).
enum JobPhase : int { kPending, kRunning, kCancelled, kDiscarded };

// The header of a job's one allocation, followed by its task. It holds the
// phase, room for the std::promise, and an arena from which the promise's
// shared state (and result) is allocated, so that submitting allocates
// once. It lives until its last reference goes: the task's, a Job's, and
// one per block handed out from the arena (the future's shared state may
// outlive task and Job).
//
// Invariants:
//   J1 `references_` counts the task's reference, a Job's, and one per arena
//      block handed out; the release that brings it to 0 frees the whole
//      allocation (acquire-release: every holder's last access happens
//      before the free).
//   J2 `phase_` leaves kPending once, with one compare-exchange; the party
//      that did it alone fulfils, abandons or destroys the promise.
//   J3 `arena_used_` only grows. Allocate claims [offset, offset + bytes)
//      with one compare-exchange, so the blocks handed out never overlap,
//      and arena room is never handed out twice. Relaxed order suffices:
//      the claim gives the range to its caller, and whatever the caller
//      stores there is published by the standard library's own
//      synchronisation of the shared state it builds in it.
//   J4 What does not fit the arena, or needs more than kBlockAlignment, comes
//      from operator new (its aligned form when operator new's own
//      alignment is not enough) and goes back to the matching operator
//      delete; Deallocate tells arena blocks apart by the address, and an
//      arena block only drops its reference (J1).
//   J5 The header (JobState, rounded up to kBlockAlignment by HeaderSize)
//      precedes the task in the one allocation, so the task and the arena
//      are aligned to kBlockAlignment; a callable that needs more is
//      refused at compile time (JobTask).
class JobBlock {
public:
    void AddRef() noexcept { references_.fetch_add(1, std::memory_order_relaxed); }
    void Release() noexcept {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) ::operator delete(static_cast<void*>(this));
    }

    // Moves the job out of kPending; true for the one caller that did.
    bool Claim(JobPhase phase) noexcept {
        int expected = kPending;
        return phase_.compare_exchange_strong(expected, phase, std::memory_order_acq_rel);
    }
    JobPhase Phase() const noexcept { return JobPhase(phase_.load(std::memory_order_acquire)); }

    void* Allocate(size_t bytes, size_t alignment) {
        size_t used = arena_used_.load(std::memory_order_relaxed);
        for (;;) {
            const size_t offset = (used + alignment - 1) / alignment * alignment;
            if (alignment > kBlockAlignment || offset + bytes > arena_size_) return AllocateApart(bytes, alignment);
            if (arena_used_.compare_exchange_weak(used, offset + bytes, std::memory_order_relaxed)) {
                AddRef();
                return arena_ + offset;
            }
        }
    }
    void Deallocate(void* block, size_t alignment) noexcept {
        unsigned char* bytes = static_cast<unsigned char*>(block);
        if (bytes >= arena_ && bytes < arena_ + arena_size_) {
            Release();  // arena room is not reused; it goes with the block
        } else if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
            ::operator delete(block, std::align_val_t(alignment));
        } else {
            ::operator delete(block);
        }
    }

protected:
    JobBlock(unsigned char* arena, size_t arena_size) noexcept : arena_(arena), arena_size_(arena_size) {}

private:
    // Memory outside the arena, aligned as asked (J4).
    static void* AllocateApart(size_t bytes, size_t alignment) {
        if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes, std::align_val_t(alignment));
        return ::operator new(bytes);
    }

    std::atomic<int> references_{1};  // the task's
    std::atomic<int> phase_{kPending};
    std::atomic<size_t> arena_used_{0};
    unsigned char* const arena_;
    const size_t arena_size_;
};

template <typename T>
class ArenaAllocator {
public:
    using value_type = T;
    explicit ArenaAllocator(JobBlock* block) noexcept : block_(block) {}
    template <typename U>
    ArenaAllocator(const ArenaAllocator<U>& other) noexcept : block_(other.block_) {}
    T* allocate(size_t count) { return static_cast<T*>(block_->Allocate(count * sizeof(T), alignof(T))); }
    void deallocate(T* pointer, size_t) noexcept { block_->Deallocate(pointer, alignof(T)); }
    template <typename U>
    bool operator==(const ArenaAllocator<U>& other) const noexcept {
        return block_ == other.block_;
    }
    template <typename U>
    bool operator!=(const ArenaAllocator<U>& other) const noexcept {
        return block_ != other.block_;
    }

private:
    template <typename U>
    friend class ArenaAllocator;
    JobBlock* block_;
};

template <typename R>
class JobState : public JobBlock {
public:
    JobState() noexcept : JobBlock(arena_, sizeof(arena_)) {}

    std::promise<R>& Promise() noexcept { return *std::launder(reinterpret_cast<std::promise<R>*>(promise_)); }
    void MakePromise() { new (promise_) std::promise<R>(std::allocator_arg, ArenaAllocator<char>(this)); }
    // Abandons the promise: its future becomes ready with broken_promise.
    // (Abandoning costs the standard library two small allocations for the
    // exception, but no system call; setting an exception instead would
    // cost a call_once, which in glibc makes a futex system call.)
    void DropPromise() noexcept { Promise().~promise(); }
    // Destroys a promise that has been satisfied.
    void EndPromise() noexcept { Promise().~promise(); }

    // Cancels a job that has not started: true when it will never run.
    bool Cancel() noexcept {
        if (Claim(kCancelled)) {
            DropPromise();
            return true;
        }
        const JobPhase phase = Phase();
        return phase == kCancelled || phase == kDiscarded;
    }

private:
    // Room for the promise's shared state and its result (their sizes are
    // the standard library's business; what does not fit is allocated
    // apart, at the cost of more allocations).
    static constexpr size_t kArenaSize = 128 + (std::is_void_v<R> ? 0 : sizeof(std::conditional_t<std::is_void_v<R>, char, R>));

    alignas(std::promise<R>) unsigned char promise_[sizeof(std::promise<R>)];
    alignas(kBlockAlignment) unsigned char arena_[kArenaSize];
};

template <typename R>
constexpr size_t HeaderSize() {
    return (sizeof(JobState<R>) + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment;
}

// Sets the promise from f's result or exception.
template <typename R, typename F>
void Fulfil(std::promise<R>& promise, F& f) {
    try {
        if constexpr (std::is_void_v<R>) {
            f();
            promise.set_value();
        } else {
            promise.set_value(f());
        }
    } catch (...) {
        promise.set_exception(std::current_exception());
    }
}

// The task of Submit, Spawn and Call, allocated behind its JobState.
template <typename F, typename R>
class JobTask final : public Task {
public:
    static_assert(alignof(F) <= kBlockAlignment, "over-aligned callables are not supported");

    static void* operator new(size_t size) {
        void* memory = ::operator new(HeaderSize<R>() + size);
        new (memory) JobState<R>;
        return static_cast<unsigned char*>(memory) + HeaderSize<R>();
    }
    // Reached through the virtual destructor, from the library's deletion of
    // a discarded task or from Execute; the memory stays for the others.
    static void operator delete(void* task) noexcept { StateOf(task)->Release(); }

    template <typename G>
    explicit JobTask(G&& f) : f_(std::forward<G>(f)) {
        State()->MakePromise();
    }
    ~JobTask() override {
        if (State()->Claim(kDiscarded)) State()->DropPromise();
    }

    void Execute() override {
        JobState<R>* state = State();
        if (state->Claim(kRunning)) {
            Fulfil(state->Promise(), f_);
            state->EndPromise();
        }
        delete this;
    }

    JobState<R>* State() noexcept { return StateOf(this); }

private:
    static JobState<R>* StateOf(void* task) noexcept {
        return std::launder(reinterpret_cast<JobState<R>*>(static_cast<unsigned char*>(task) - HeaderSize<R>()));
    }

    F f_;
};

template <typename F>
using ResultOf = std::invoke_result_t<std::decay_t<F>&>;

inline bool Queue(ThreadLoop& loop, Task* task) { return loop.TryPostTask(task); }
inline bool Queue(ThreadPool& pool, Task* task) { return pool.PostTask(task, false) != nullptr; }

// Wraps f in a fire-and-forget task and hands it to queue; a task that was
// not queued is destroyed at once.
template <typename F, typename Queue>
bool PostWith(F&& f, Queue queue) {
    Task* task = new (std::nothrow) PostedTask<std::decay_t<F>>(std::forward<F>(f));
    if (task == nullptr) return false;
    if (queue(task)) return true;
    delete task;
    return false;
}

}  // namespace detail

/*
 * The handle of one job made by Spawn: its result, and a cancel that is safe
 * at any time. Movable, not copyable; an empty (default-constructed or
 * moved-from) Job cancels nothing and has no future.
 *
 *   job state     Cancel returns   the future
 *   queued        true: never runs broken_promise at once
 *   running/ran   false            the result or exception, when it ends
 *   discarded     true             broken_promise
 *   cancelled     true             broken_promise
 *
 * Cancel touches only this job (never another one, unlike ThreadPool's
 * AbortTask with a handle whose task was taken) and costs constant time: a
 * cancelled task stays queued until a worker or the loop takes it and drops
 * it without running it, or until it is discarded. Cancel, Get and Future
 * may be called from any thread; one Job from one thread at a time.
 */
template <typename R>
class Job {
public:
    Job() noexcept = default;
    Job(Job&& other) noexcept : state_(other.state_), future_(std::move(other.future_)) { other.state_ = nullptr; }
    Job& operator=(Job&& other) noexcept {
        if (this != &other) {
            Reset();
            state_ = other.state_;
            future_ = std::move(other.future_);
            other.state_ = nullptr;
        }
        return *this;
    }
    ~Job() { Reset(); }

    /* True exactly when the job will never run: this call or an earlier
     * one stopped it before it started, or it was discarded unrun. False
     * once it has started (or for an empty Job). */
    bool Cancel() noexcept { return state_ != nullptr && state_->Cancel(); }

    /* Waits for the job and returns its result, or throws its exception;
     * std::future_error (broken_promise) for a cancelled or discarded job.
     * Once only (it takes the future's value). */
    R Get() { return future_.get(); }

    /* The future of the result, e.g. to wait with a time limit. */
    std::future<R>& Future() noexcept { return future_; }

    /* True when the job was discarded by its loop or pool without running. */
    bool Discarded() const noexcept { return state_ != nullptr && state_->Phase() == detail::kDiscarded; }

    bool Valid() const noexcept { return state_ != nullptr; }

    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;

private:
    template <typename Target, typename F>
    friend Job<detail::ResultOf<F>> Spawn(Target& target, F&& f);

    Job(detail::JobState<R>* state, std::future<R> future) noexcept : state_(state), future_(std::move(future)) {}
    void Reset() noexcept {
        if (state_ != nullptr) state_->Release();
        state_ = nullptr;
    }

    detail::JobState<R>* state_ = nullptr;
    std::future<R> future_;
};

/* Queues f to run on the loop thread behind every task posted before it
 * (as ThreadLoop::PostTask(task, false)), or on a pool worker (as
 * ThreadPool::PostTask(task, false)). Returns true when queued; false, with
 * f destroyed unrun, when it could not be (see the top of this file). Any
 * thread, also from a task of the same loop or pool. */
template <typename F>
bool Post(ThreadLoop& loop, F&& f) {
    return detail::PostWith(std::forward<F>(f), [&loop](Task* task) { return loop.TryPostTask(task); });
}

template <typename F>
bool Post(ThreadPool& pool, F&& f) {
    return detail::PostWith(std::forward<F>(f), [&pool](Task* task) { return detail::Queue(pool, task); });
}

/* As Post, with a label that names the task on the timeline
 * (quorvex_timeline.h; without the timeline on the label is not kept). The
 * label must outlive the timeline's output: a string literal, say. */
template <typename F>
bool Post(ThreadLoop& loop, const char* label, F&& f) {
    return detail::PostWith(std::forward<F>(f), [&loop, label](Task* task) {
        timeline::detail::LabelNextPost(label);
        const bool queued = loop.TryPostTask(task);
        timeline::detail::LabelNextPost(nullptr);
        return queued;
    });
}

template <typename F>
bool Post(ThreadPool& pool, const char* label, F&& f) {
    return detail::PostWith(std::forward<F>(f), [&pool, label](Task* task) {
        timeline::detail::LabelNextPost(label);
        const bool queued = detail::Queue(pool, task);
        timeline::detail::LabelNextPost(nullptr);
        return queued;
    });
}

/* Queues f to run on the loop thread once `milliseconds` have passed, as
 * ThreadLoop::PostDelayTask: in posting order among delayed tasks, after
 * the ordinary ones. For deadline order, cancelling and repeating use a
 * timer (MakeTimer). Result as for Post. Any thread. */
template <typename F>
bool PostDelayed(ThreadLoop& loop, unsigned long milliseconds, F&& f) {
    return detail::PostWith(std::forward<F>(f), [&](Task* task) { return loop.TryPostDelayTask(task, milliseconds); });
}

/* Queues f to run on the loop thread when the loop has nothing else to do,
 * as ThreadLoop::PostIdleTask. Result as for Post. Any thread. */
template <typename F>
bool PostIdle(ThreadLoop& loop, F&& f) {
    return detail::PostWith(std::forward<F>(f), [&loop](Task* task) { return loop.TryPostIdleTask(task); });
}

/* Queues f on a loop (behind every task posted before it) or a pool and
 * returns a Job: its result, and a Cancel that is safe at any time (see
 * Job). Throws PostFailed when the task could not be queued, std::bad_alloc
 * when this layer's allocation fails; f is destroyed unrun in both cases.
 * Any thread. */
template <typename Target, typename F>
Job<detail::ResultOf<F>> Spawn(Target& target, F&& f) {
    using R = detail::ResultOf<F>;
    auto* task = new detail::JobTask<std::decay_t<F>, R>(std::forward<F>(f));
    detail::JobState<R>* state = task->State();
    std::future<R> future = state->Promise().get_future();
    state->AddRef();  // the Job's
    Job<R> job(state, std::move(future));
    if (!detail::Queue(target, task)) {
        delete task;  // unrun: the future holds broken_promise
        throw PostFailed();
    }
    return job;
}

/* Queues f on a loop or a pool and returns the future of its result: the
 * value f returned, the exception it threw, or std::future_error
 * (broken_promise) when its task was discarded unrun. Throws as Spawn.
 * Any thread; waiting on a loop's future from that loop's thread never
 * ends (limit 1). */
template <typename Target, typename F>
std::future<detail::ResultOf<F>> Submit(Target& target, F&& f) {
    return std::move(Spawn(target, std::forward<F>(f)).Future());
}

/* Runs f on the loop thread and returns its result once it has run, or
 * rethrows the exception f threw. Throws TaskDiscarded when the loop
 * discarded the task unrun, PostFailed when it could not be queued. The
 * caller's stack is never handed to the loop: all the call shares with the
 * loop thread lives in the job's own allocation.
 * Called on the loop's own thread (from a task, a timer or an I/O handler of
 * that loop, see IsLoopThread in quorvex.h), where waiting would never end,
 * Call runs a copy of f inline, at once, ahead of the tasks already queued,
 * and returns its result or lets its exception through, like a plain call;
 * nothing is queued or allocated by this layer then. Any thread (limit 1). */
template <typename F>
detail::ResultOf<F> Call(ThreadLoop& loop, F&& f) {
    if (IsLoopThread(loop)) {
        std::decay_t<F> callable(std::forward<F>(f));
        return callable();
    }
    auto job = Spawn(loop, std::forward<F>(f));
    try {
        return job.Get();
    } catch (const std::future_error&) {
        // A discarded job's future holds broken_promise, and nothing else
        // can: the job's phase tells it apart from a future_error that f
        // threw, without reading the exception, which the discarding thread
        // may be releasing at this moment.
        if (job.Discarded()) throw TaskDiscarded();
        throw;
    }
}

/* A disarmed LoopTimer on loop whose firings run f on the loop thread (see
 * quorvex_timer.h: Arm, Cancel, IsArmed, Close, ownership and limits). f is
 * destroyed when the timer lets go of it. Throws std::bad_alloc when this
 * layer's allocation fails (f destroyed); when the library cannot create the
 * timer it writes "<new LoopTimer failed>", destroys f and returns an inert
 * timer whose Arm returns false. Any thread. */
template <typename F>
LoopTimer MakeTimer(ThreadLoop& loop, F&& f) {
    return LoopTimer(loop, new detail::TimerTask<std::decay_t<F>>(std::forward<F>(f)));
}

/* Stops the pool as ThreadPool::Waitall(clear) does (clear false: the jobs
 * queued before the call run first, on whatever workers the pool has), then
 * discards every task still queued, as ClearTask does. On a pool without
 * workers that is everything queued; on one with workers, what sat behind a
 * stop: posted after Waitall's stops (by other threads, or by the pool's own
 * jobs while it drained), or behind a null task that ended the last worker.
 * So when it returns, each job posted before the call has run or was
 * discarded unrun: its future holds std::future_error (broken_promise) and
 * Job::Discarded() is true; nothing queued by then waits for a later Start.
 * Classic tasks and null-task stops still queued are discarded too. A job
 * posted while the call runs may also stay queued; posts after it queue for
 * the next Start, as after the pool's own Waitall. Nothing is added to the
 * posting path. Limits as for ThreadPool::Waitall: the controlling thread
 * only, never from a task of the pool. */
inline void Waitall(ThreadPool& pool, bool clear) {
    pool.Waitall(clear);
    pool.ClearTask();  // after the join: no worker needs a stop that this discards
}

/* Milliseconds for Arm from a std::chrono duration, rounded up so that a
 * timer never fires before the duration has passed; negative gives 0. */
template <typename Rep, typename Period>
unsigned long Milliseconds(std::chrono::duration<Rep, Period> duration) {
    const auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    return milliseconds <= 0 ? 0ul : static_cast<unsigned long>(milliseconds);
}

}  // namespace fn
}  // namespace quorvex

#endif  // QUORVEX_FN_H
