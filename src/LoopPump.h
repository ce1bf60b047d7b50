// The waiting strategy of a task loop, separated from its queues.
//
// A pump drives one Delegate (the loop) from its Run, on the loop thread, in
// passes: immediate work; then (I/O pump, only when there was none) one I/O
// completion; then due delayed work; then idle work. Any work starts a new
// pass at once. Only a pass without work may end the loop (drain stop) or
// sleep until a wake-up, the next due time or an I/O completion.
//
// Threads: Run, SetDelayedTime and every access to delayed_time happen on the
// loop thread. ScheduleTask and Stop may come from any thread at any time in
// the pump's life, also before Run and after it returned. The pumps take no
// lock; the stop flags are atomic and the wake mechanism publishes them.
//
// Lifetime: a pump is reference counted so that a post that read the pump
// under the loop's lock can still wake it after the loop replaced it. The
// loop holds one reference; the last Release destroys the pump.
#ifndef QUORVEX_LOOPPUMP_H
#define QUORVEX_LOOPPUMP_H

#include <atomic>
#include <cstdint>

#include "platform/kernel.h"
#include "quorvex.h"

class CLoopPump {
public:
    // The loop side: owns the work and runs one piece of it per call. Called
    // by the pump only from Run, one at a time.
    class Delegate {
    public:
        virtual ~Delegate() = default;
        // True when it ran one ordinary task.
        virtual bool RunImmediateTask() = 0;
        // True when it ran a due delayed task. When false, *next_due (if not
        // null) holds the due time of the next delayed task, or 0.
        virtual bool RunDelayedTask(int64_t* next_due) = 0;
        // True when it ran an idle task.
        virtual bool RunIdleTask() = 0;
        // True when it holds no more work: a drain stop then ends Run.
        virtual bool CanStop() { return true; }
    };

    CLoopPump() = default;
    virtual ~CLoopPump() = default;

    // Runs passes until a stop request takes effect. A null delegate, or a
    // pump whose stop_now is already set, returns at once.
    virtual void Run(Delegate* delegate);

    // Stores the due time that bounds the next sleep; does not wake.
    virtual void SetDelayedTime(int64_t time) { delayed_time = time; }

    // Wake-up request: ends a current sleep promptly, or the next one at
    // once. Requests merge.
    virtual void ScheduleTask() = 0;

    // immediately: Run returns at its next stop test. Otherwise Run returns
    // at the first pass without work in which CanStop answers true. A later
    // call replaces the mode of an earlier one.
    virtual void Stop(bool immediately);

    // True when a wake-up request made while another one is pending has no
    // effect at all, so that a loop may leave it out (the default pump's
    // event merges requests silently; the I/O pump reports each merge).
    virtual bool MergesWakeRequestsSilently() const { return false; }

    // The loop's thread did not start: Run will never run on this pump.
    virtual void Abandon() {}

    // The kind of loop it drives, for the timeline's thread names.
    virtual const char* Kind() const { return "ThreadLoop"; }
    // True for a pump that dispatches I/O completions besides tasks.
    virtual bool DispatchesIO() const { return false; }

    void AddRef() { references_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    CLoopPump(const CLoopPump&) = delete;
    CLoopPump& operator=(const CLoopPump&) = delete;

    // The loop's list of pumps it replaced but cannot release yet.
    CLoopPump* retired_next = nullptr;

    // On the loop thread, before a task runs that no wake-up announced (a
    // timer or delayed task that fell due, an idle task): operations the
    // thread's completion handlers started and the port held back leave
    // first, as before any other task.
    void SubmitHeldIOBeforeUnannouncedTask() {
        if (HasIOStep()) SubmitHeldIO();
    }

protected:
    // The I/O step of a pass: dequeue and dispatch at most one packet
    // without waiting. Only pumps with an I/O step override it.
    virtual bool HasIOStep() const { return false; }
    virtual bool RunIOStep() { return false; }
    // Operations that the loop thread started and the port held back leave
    // before a task runs: SubmitHeldIOBeforeTasks at the start of each pass
    // with an I/O step (they leave when a wake-up is pending, that is when
    // tasks may be queued), SubmitHeldIO after a task ran.
    virtual void SubmitHeldIOBeforeTasks() {}
    virtual void SubmitHeldIO() {}
    // Sleeps until a wake-up or the due time in delayed_time (each pump's own).
    virtual void Sleep() = 0;

    std::atomic<bool> stop_when_drained{false};
    std::atomic<bool> stop_now{false};
    int64_t delayed_time = 0;  // loop thread only; 0 = no due time

private:
    std::atomic<int> references_{1};
};

// Sleeps on an auto-reset event: without limit when no delayed work is
// pending, otherwise until the next due time. When the event cannot be
// created the pump still works but never sleeps.
class CLoopPumpDefault : public CLoopPump {
public:
    CLoopPumpDefault();
    ~CLoopPumpDefault() override;
    void ScheduleTask() override;
    void Stop(bool immediately) override;
    bool MergesWakeRequestsSilently() const override { return true; }

private:
    void Sleep() override;

    quorvex::kernel::EventHandle wake_event;
};

// Sleeps on an I/O completion port that also carries the completions of the
// handles registered with it; at most one wake packet is in the port at a
// time (wake_pending). A wake packet that cannot be posted is recorded and
// clears wake_pending again, so the next wake-up request posts anew. Its
// sleeps last at most a second (the heartbeat), so the requests that merged
// into a failed one are seen within a second.
class CLoopPumpForIO : public CLoopPump {
public:
    CLoopPumpForIO();
    ~CLoopPumpForIO() override;
    // Runs the passes; once they have ended, operations started on the
    // port's handles are refused (where the platform can tell), since no
    // completion of theirs would ever be dispatched.
    void Run(Delegate* delegate) override;
    void ScheduleTask() override;
    void Stop(bool immediately) override;
    // Refuses operations on the port's handles at once, as at the end of a
    // run: nothing would ever dispatch their completions.
    void Abandon() override;
    const char* Kind() const override { return "ThreadLoopForIO"; }
    bool DispatchesIO() const override { return true; }

    // Associates handle with the port, context as completion key; writes the
    // record "<RegisterIOHandler CreateIoCompletionPort failed %d>" on
    // failure. Any thread.
    void RegisterIOHandler(void* handle, quorvex::ThreadLoopForIO::IOContext* context);
    // The port, null when it could not be created. Any thread.
    quorvex::kernel::PortHandle Port() const { return completion_port; }

private:
    bool HasIOStep() const override { return true; }
    bool RunIOStep() override { return WaitForIOCompletion(0); }
    void SubmitHeldIOBeforeTasks() override { quorvex::kernel::PortSubmitHeldIfPosted(completion_port); }
    void SubmitHeldIO() override { quorvex::kernel::PortSubmitHeld(completion_port); }
    void Sleep() override { WaitForWork(); }

    // Waits for one packet until the due time, and never longer than the
    // heartbeat: where kernel::kPreciseTimedWaits holds, until the due time
    // to the microsecond (kernel::PortDequeueUntil), so that a loop waiting
    // for a delayed task sleeps meanwhile and is not woken before it is
    // due; elsewhere the whole milliseconds left, as the Win32 port waits.
    bool WaitForWork();
    static constexpr uint32_t kHeartbeatMilliseconds = 1000;
    // Before a sleep (where the platform layer says a spin may pay, see
    // kernel::kSpinBeforePortSleep, and the spin policy of spin.h lets this
    // thread spin now): watches wake_pending and looks into the port
    // without waiting, for at most kSpinMicroseconds (and never beyond
    // `until`, the end of the sleep, an OVX_TimeNow reading); true when a wake-up request was made (its work is
    // queued, its packet is dequeued by a later pass) or a packet was
    // dequeued and dispatched. A wake-up that comes within the spin then
    // costs the poster no system call and the loop no sleep. A spin that
    // ran out counts as a failed spin of the thread, one that found work as
    // a successful one, as for the waits on events: an idle loop, or one
    // whose posters need its processor, spins only now and then.
    bool SpinForWork(int64_t until);
    static constexpr int64_t kSpinMicroseconds = 20;
    // A spin ended because wake_pending was 1, and no wake packet has been
    // dequeued since. Loop thread only.
    bool wake_seen_in_spin = false;
    // One dequeued packet: a completion, or the pump's own wake packet.
    struct Packet {
        uint32_t bytes;
        uintptr_t key;
        quorvex::Overlapped* overlapped;
        uint32_t error;
    };
    // Dequeues at most one packet, waiting at most `milliseconds`; true
    // when one came.
    bool DequeuePacket(uint32_t milliseconds, Packet* packet);
    // The same, waiting until `deadline` (an OVX_TimeNow reading).
    bool DequeuePacketUntil(int64_t deadline, Packet* packet);
    // What a dequeue that answered `succeeded` brought: its error noted;
    // true when a packet came (a failed operation's packet too).
    static bool Dequeued(bool succeeded, Packet* packet);
    // Takes the wake packet, or hands a completion to its handler.
    void DispatchPacket(const Packet& packet);
    // Dequeues at most one packet and dispatches it; true when one came.
    bool WaitForIOCompletion(uint32_t milliseconds);

    quorvex::kernel::PortHandle completion_port;
    volatile long wake_pending = 0;  // changed only by atomic exchange
};

#endif  // QUORVEX_LOOPPUMP_H
