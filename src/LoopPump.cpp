// The pass shared by both pumps, and each pump's sleep and wake-up.
#include "LoopPump.h"

#include <cstdio>

#include "io_trace.h"
#include "metrics.h"
#include "platform/ovx.h"
#include "records.h"
#include "platform/spin.h"

using quorvex::Overlapped;
using quorvex::Record;
using quorvex::WriteRecord;
namespace kernel = quorvex::kernel;

namespace {

// Milliseconds from now until due_time, truncated; 0 once it is reached, and
// never "no limit" however far away it lies.
uint32_t MillisecondsUntil(int64_t due_time, int64_t now) {
    if (due_time <= now) return 0;
    int64_t milliseconds = (due_time - now) / 1000;
    if (milliseconds > int64_t(kernel::kLongestFiniteWait)) return kernel::kLongestFiniteWait;
    return uint32_t(milliseconds);
}

}  // namespace

void CLoopPump::Run(Delegate* delegate) {
    if (delegate == nullptr || stop_now) return;
    for (;;) {
        if (HasIOStep()) SubmitHeldIOBeforeTasks();
        bool did_work = delegate->RunImmediateTask();
        if (stop_now) return;
        if (HasIOStep()) {
            if (!did_work) did_work = RunIOStep();
            else SubmitHeldIO();
            if (stop_now) return;
        }
        if (!did_work && !delegate->RunDelayedTask(&delayed_time)) {
            if (stop_now) return;
            if (!delegate->RunIdleTask()) {
                if (stop_when_drained && delegate->CanStop()) return;
                // The time asleep is the loop's waiting time (metrics.h).
                quorvex::CountedSleepBegins();
                Sleep();
                quorvex::CountedSleepEnds();
            }
        }
        if (stop_now) return;
    }
}

void CLoopPump::Stop(bool immediately) {
    stop_now = immediately;
    stop_when_drained = !immediately;
}

// ---- CLoopPumpDefault ----------------------------------------------------------

CLoopPumpDefault::CLoopPumpDefault()
    : wake_event(kernel::EventCreate(/*manual_reset=*/false, /*initially_signalled=*/false)) {}

CLoopPumpDefault::~CLoopPumpDefault() {
    if (wake_event != nullptr) kernel::EventClose(wake_event);
    wake_event = nullptr;
}

void CLoopPumpDefault::ScheduleTask() {
    if (wake_event != nullptr) kernel::EventSet(wake_event);
}

void CLoopPumpDefault::Stop(bool immediately) {
    CLoopPump::Stop(immediately);
    ScheduleTask();
}

void CLoopPumpDefault::Sleep() {
    if (delayed_time == 0) {
        if (wake_event != nullptr) kernel::EventWait(wake_event, kernel::kInfinite);
        return;
    }
    const int64_t now = OVX_TimeNow();
    if (delayed_time <= now) {
        delayed_time = 0;
        return;
    }
    if (wake_event == nullptr) return;
    // Where the platform's timed waits are precise, the loop sleeps until
    // the due time itself; elsewhere it waits the whole milliseconds left
    // and then passes with zero-length waits until the due time.
    if (kernel::kPreciseTimedWaits) {
        kernel::EventWaitUntil(wake_event, delayed_time);
        return;
    }
    kernel::EventWait(wake_event, MillisecondsUntil(delayed_time, now));
}

// ---- CLoopPumpForIO --------------------------------------------------------------

CLoopPumpForIO::CLoopPumpForIO() : completion_port(kernel::PortCreate()) {
    if (completion_port == nullptr) WriteRecord(Record::PortCreateFailed, int(kernel::LastError()));
}

CLoopPumpForIO::~CLoopPumpForIO() {
    if (completion_port != nullptr) kernel::PortClose(completion_port);
    completion_port = nullptr;
}

void CLoopPumpForIO::Run(Delegate* delegate) {
    CLoopPump::Run(delegate);
    kernel::PortRefuseNewOperations(completion_port);
}

void CLoopPumpForIO::Abandon() { kernel::PortRefuseNewOperations(completion_port); }

void CLoopPumpForIO::ScheduleTask() {
    if (kernel::AtomicExchange(&wake_pending, 1) != 0) {
        // A wake packet is already on its way.
        if (quorvex::IOTraceLineEnabled()) std::printf("CLoopPumpForIO return \r\n");
        return;
    }
    const uintptr_t self = reinterpret_cast<uintptr_t>(this);
    if (!kernel::PortPost(completion_port, 0, self, reinterpret_cast<Overlapped*>(this))) {
        const int error = int(kernel::LastError());
        // The next request tries again, so one failure costs at most one
        // heartbeat: only the requests that merged into this one meanwhile
        // wait for a sleep to end by itself. Without a port no post can
        // succeed; wake_pending then stays 1 and the loop, whose dequeues
        // fail at once, never sleeps.
        if (completion_port != nullptr) kernel::AtomicExchange(&wake_pending, 0);
        WriteRecord(Record::WakePostFailed, error);
    }
}

void CLoopPumpForIO::Stop(bool immediately) {
    CLoopPump::Stop(immediately);
    ScheduleTask();
}

void CLoopPumpForIO::RegisterIOHandler(void* handle, quorvex::ThreadLoopForIO::IOContext* context) {
    if (completion_port == nullptr) return;
    if (!kernel::PortAssociate(completion_port, handle, reinterpret_cast<uintptr_t>(context))) {
        WriteRecord(Record::PortAssociateFailed, int(kernel::LastError()));
    }
}

// Every sleep ends within the heartbeat, also when a due time lies further
// away: the posts and stops that merged into a wake packet that could not
// be posted send none of their own, so the end of a sleep is how the loop
// sees them, and it must come within a second even while a delayed task
// (perhaps discarded by ClearTask since) sets a distant due time.
// Where the platform's timed waits are precise, the loop sleeps until a due
// time within the heartbeat itself; elsewhere it waits the whole
// milliseconds left and then passes with zero-length waits until the due
// time. The heartbeat needs no such precision: its sleep lasts a second in
// whole milliseconds, as everywhere.
bool CLoopPumpForIO::WaitForWork() {
    const int64_t now = OVX_TimeNow();
    if (kernel::kPreciseTimedWaits && delayed_time != 0 &&
        delayed_time - now < int64_t(kHeartbeatMilliseconds) * 1000) {
        if (delayed_time <= now) return WaitForIOCompletion(0);
        if (SpinForWork(delayed_time)) return true;
        Packet packet;
        if (!DequeuePacketUntil(delayed_time, &packet)) return false;
        DispatchPacket(packet);
        return true;
    }
    uint32_t limit = kHeartbeatMilliseconds;
    if (delayed_time != 0) {
        const uint32_t until_due = MillisecondsUntil(delayed_time, now);
        if (until_due < limit) limit = until_due;
    }
    if (limit != 0 && SpinForWork(now + int64_t(limit) * 1000)) return true;
    return WaitForIOCompletion(limit);
}

bool CLoopPumpForIO::SpinForWork(int64_t until) {
    // Where the port's own wait is the platform's, nothing spins before it.
    // The request seen by the last spin has not been dequeued yet: its
    // packet is on its way, and the port's wait ends with it.
    if (!kernel::kSpinBeforePortSleep || completion_port == nullptr || wake_seen_in_spin) return false;
    // The spin policy the events' waits follow too, with the same history:
    // on one CPU, beside enough spinners, or while this thread's spins keep
    // failing, a spin only keeps the posters from running.
    if (!quorvex::spin::TryBeginSpin()) return false;
    // What the loop's handlers started and the port held back would
    // otherwise wait for the end of the spin: it leaves now, as with a sleep.
    kernel::PortSubmitHeld(completion_port);
    constexpr int kPausesBetweenLooks = 32;
    const int64_t start = OVX_TimeNow();
    const int64_t end = until - start < kSpinMicroseconds ? until : start + kSpinMicroseconds;
    for (;;) {
        // Once wake_pending is 1 the work that its request announces is
        // queued: the pass that runs it starts at once, and a later pass
        // without ordinary work dequeues the wake packet. Completions are
        // looked for between pauses, so that they wait no longer than that;
        // the spin ends before one is dispatched, so that a handler never
        // runs as a spinner.
        for (int pause = 0; pause < kPausesBetweenLooks; ++pause) {
            if (__atomic_load_n(&wake_pending, __ATOMIC_ACQUIRE) != 0) {
                quorvex::spin::EndSpin(true);
                wake_seen_in_spin = true;
                return true;
            }
            quorvex::spin::CpuRelax();
        }
        Packet packet;
        if (DequeuePacket(0, &packet)) {
            quorvex::spin::EndSpin(true);
            DispatchPacket(packet);
            return true;
        }
        if (OVX_TimeNow() >= end) break;
    }
    quorvex::spin::EndSpin(false);
    return false;
}

bool CLoopPumpForIO::DequeuePacket(uint32_t milliseconds, Packet* packet) {
    *packet = Packet();
    return Dequeued(
        kernel::PortDequeue(completion_port, &packet->bytes, &packet->key, &packet->overlapped, milliseconds),
        packet);
}

bool CLoopPumpForIO::DequeuePacketUntil(int64_t deadline, Packet* packet) {
    *packet = Packet();
    return Dequeued(
        kernel::PortDequeueUntil(completion_port, &packet->bytes, &packet->key, &packet->overlapped, deadline),
        packet);
}

bool CLoopPumpForIO::Dequeued(bool succeeded, Packet* packet) {
    packet->error = succeeded ? 0 : kernel::LastError();
    return succeeded || packet->overlapped != nullptr;
}

void CLoopPumpForIO::DispatchPacket(const Packet& packet) {
    if (packet.key == reinterpret_cast<uintptr_t>(this) && packet.overlapped == reinterpret_cast<Overlapped*>(this)) {
        wake_seen_in_spin = false;
        kernel::AtomicExchange(&wake_pending, 0);
        return;
    }
    auto* context = reinterpret_cast<quorvex::ThreadLoopForIO::IOContext*>(packet.key);
    if (context != nullptr && context->handler != nullptr) {
        quorvex::CountIOCompletion(packet.bytes, packet.error);
        context->handler->OnIOCompleted(context, packet.overlapped, packet.bytes, packet.error);
    }
}

bool CLoopPumpForIO::WaitForIOCompletion(uint32_t milliseconds) {
    Packet packet;
    if (!DequeuePacket(milliseconds, &packet)) return false;  // nothing dequeued
    DispatchPacket(packet);
    return true;
}
