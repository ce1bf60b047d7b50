// TaskEntry: allocation alone and the hand-back protocols.
#include "task_entry.h"
#include "task_entry_cache.h"

#include <new>

#include "metrics.h"
#include "quorvex.h"

namespace quorvex {

TaskEntry* NewTaskEntry(Task* task) {
    TaskEntry* entry = new (std::nothrow) TaskEntry;
    if (entry != nullptr) entry->task = task;
    return entry;
}

void AttachWaiter(TaskEntry* entry) {
    WaitEventHolder* holder = new (std::nothrow) WaitEventHolder;
    if (holder == nullptr) return;
    holder->event = kernel::EventCreate(/*manual_reset=*/true, /*initially_signalled=*/false);
    if (holder->event == nullptr) {
        // Without an event nobody could hand the entry back: post as a
        // non-waiting post instead.
        delete holder;
        return;
    }
    entry->waiter = holder;
}

namespace {

// Destroys a task that is still attached, absorbing what its destructor throws.
void DestroyTask(TaskEntry* entry) {
    Task* task = entry->task;
    entry->task = nullptr;
    if (task == nullptr) return;
    try {
        delete task;
    } catch (...) {
        // A throwing task destructor must not take the queue down with it.
    }
}

// Hands a waiting post's entry back to its poster, who wakes and releases
// it (nothing here touches the entry after the signal); releases any other.
void HandBackOrRelease(TaskEntry* entry);

}  // namespace

void DisposeTaskEntry(TaskEntry* entry) {
    if (entry->waiter != nullptr) {
        kernel::EventClose(entry->waiter->event);
        delete entry->waiter;
        entry->waiter = nullptr;
    }
    DestroyTask(entry);
}

namespace {

void HandBackOrRelease(TaskEntry* entry) {
    if (entry->waiter != nullptr) {
        kernel::EventSet(entry->waiter->event);  // the entry now belongs to the poster
        return;
    }
    DisposeTaskEntry(entry);
    ReleaseTaskEntry(entry);
}

}  // namespace

void FinishTaskEntry(TaskEntry* entry) {
    if (entry->task != nullptr) {
        entry->task->Execute();
        // Without a waiter nothing is left to dispose of: the entry is
        // released without another write, so that its line goes back to the
        // next poster of its block clean.
        if (entry->waiter == nullptr) {
            ReleaseTaskEntry(entry);
            return;
        }
        entry->task = nullptr;  // Execute may have freed the task: only the entry is written.
    }
    HandBackOrRelease(entry);
}

void FinishTaskEntry(TaskEntry* entry, ReleaseRun* releases) {
    if (releases != nullptr && entry->task != nullptr && entry->waiter == nullptr) {
        entry->task->Execute();
        releases->Add(entry);
        return;
    }
    FinishTaskEntry(entry);
}

void DiscardTaskEntry(TaskEntry* entry) {
    if (entry->task != nullptr) CountDiscard();
    DestroyTask(entry);  // the waiter stays: a waiting poster reads it
    HandBackOrRelease(entry);
}

void AwaitTaskEntry(TaskEntry* entry) {
    kernel::EventWait(entry->waiter->event, kernel::kInfinite);
    DisposeTaskEntry(entry);  // the task is detached by now: releases event and holder
    ReleaseTaskEntry(entry);
}

}  // namespace quorvex
