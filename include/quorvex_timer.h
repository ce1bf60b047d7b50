/*
 * quorvex timers: run a task on a loop's thread after a delay, optionally
 * again and again, through a handle that can cancel and re-arm it from any
 * thread. Works with ThreadLoop and ThreadLoopForIO alike.
 *
 * Unlike PostDelayTask, whose tasks run in posting order, timers run in the
 * order of their deadlines: a 10 ms timer armed after a 1000 ms one fires
 * first. A due timer is not starved by ordinary tasks: it runs before the
 * loop takes its next batch of posted tasks (at most one batch later),
 * however steadily tasks keep coming; on a loop with nothing else to do it
 * fires at its deadline, never before it as std::chrono::steady_clock
 * measures it, to the nanosecond (the loop's sleep is bounded by the
 * earliest deadline). Timers due together fire in the order they were armed.
 *
 *   state     entered by                       left by
 *   disarmed  construction, Cancel, a one-shot  Arm
 *             firing, loop destruction
 *   armed     Arm                              its firing (a repeating timer
 *                                              stays armed), Cancel, Arm again
 *                                              (replaces the deadline)
 *
 * Task ownership: the timer owns its task from construction on. The task's
 * Execute runs on the loop thread once per firing, never two at a time; the
 * task is deleted exactly once (through its virtual destructor, with no lock
 * of the library held) when neither the handle nor a firing in progress needs
 * it: usually by the handle's destructor or Close, or on the loop thread
 * right after a firing that ran while the handle went away.
 *
 * Limits the caller must respect:
 *   1. Execute must not throw (the callable layer of quorvex_fn.h catches
 *      for you).
 *   2. Arm, Cancel, IsArmed, Close and destruction of a handle may come from
 *      any thread, also from the task itself, but not at the same time as
 *      the loop's destruction (the rule that holds for posts). After the loop
 *      is destroyed every timer of it is disarmed; Arm then returns false and
 *      the handle only releases its task.
 *   3. A draining Wait(false) does not wait for armed timers, and neither
 *      stop disarms them: they stay armed while the loop is stopped and fire
 *      once it runs again (a timer due meanwhile fires at once).
 */
#ifndef QUORVEX_TIMER_H
#define QUORVEX_TIMER_H

#include "quorvex.h"

namespace quorvex {

struct TimerRecord;

class QUORVEX_API LoopTimer {
public:
    /* A disarmed timer on loop that runs task at each firing. Takes task
     * (null: an inert timer). When the timer cannot be created (memory, or
     * an inert loop) the record "<new LoopTimer failed>" is written, the
     * task is deleted at once and the handle is inert: Arm, Cancel and
     * IsArmed return false. Any thread. */
    LoopTimer(ThreadLoop& loop, Task* task);

    /* Close(). */
    ~LoopTimer();

    /* Moves the timer into a new handle; `other` becomes inert. */
    LoopTimer(LoopTimer&& other) noexcept : impl(other.impl) { other.impl = nullptr; }
    LoopTimer& operator=(LoopTimer&& other) noexcept {
        if (this != &other) {
            Close();
            impl = other.impl;
            other.impl = nullptr;
        }
        return *this;
    }

    /* Arms the timer to fire delay_milliseconds from now and, when
     * period_milliseconds > 0, every period after that (a round missed
     * because the loop was busy is skipped, not made up). An armed timer is
     * re-armed: its pending firing is replaced. Also from the timer's own
     * task. Delays and periods above 4294967295 ms are clamped to it.
     * Returns false on an inert handle or when the loop was destroyed. */
    bool Arm(unsigned long delay_milliseconds, unsigned long period_milliseconds = 0);

    /* Disarms the timer. Returns true when a firing was pending and now
     * never happens: the timer was armed, or it is a repeating timer whose
     * task runs at this moment (its next round is cancelled). False when
     * nothing was pending, e.g. a one-shot timer whose task already runs or
     * ran. Does not wait for a firing in progress. Any thread, also from the
     * task itself. */
    bool Cancel();

    /* True while a firing is pending (see Cancel). A snapshot: another
     * thread, or the firing itself, may change it right after. */
    bool IsArmed();

    /* Cancels the timer and lets go of it; the handle becomes inert. The
     * task is deleted now, or right after a firing in progress ends. Does
     * not wait for that firing. */
    void Close();

    LoopTimer(const LoopTimer&) = delete;
    LoopTimer& operator=(const LoopTimer&) = delete;

private:
    TimerRecord* impl;
};

}  // namespace quorvex

#endif  // QUORVEX_TIMER_H
