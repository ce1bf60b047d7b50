// The TCP helpers' service: its objects' deferred tasks, the lost-task
// recovery, the graceful stop and the orphaned service (see
// docs/internals/net.md).
#include "net/net_internal.h"

namespace quorvex {
namespace net {

namespace {

// A posted piece of an object's work; see ServiceObject::RunDeferred.
class DeferredTask : public Task {
public:
    DeferredTask(ServiceObject* obj, DeferredKind kind, int argument) : obj(obj), kind(kind), argument(argument) {}
    // Makes the destruction of a task that was never posted silent.
    void Unpost() { ran = true; }
    ~DeferredTask() override {
        if (!ran) obj->service->AddLost(obj);
    }
    void Execute() override {
        ran = true;
        // First: once a finish has run, the service may be gone.
        obj->service->FlushLostIfAny();
        obj->RunDeferred(kind, argument);
        delete this;
    }

private:
    ServiceObject* obj;
    DeferredKind kind;
    int argument;
    bool ran = false;
};

// Closes the objects whose tasks were lost, then aborts (kCloseAll) or
// drains (kDrain) what was published.
class ServiceTask : public Task {
public:
    ServiceTask(TcpServiceImpl* service, ServiceWork work, unsigned long grace_milliseconds)
        : service(service), work(work), grace_milliseconds(grace_milliseconds) {}
    ~ServiceTask() override {
        if (!ran) service->ServiceTaskEnded(false, work, grace_milliseconds);
    }
    void Execute() override {
        ran = true;
        service->FlushLost();
        if (work == ServiceWork::kCloseAll) service->ForEachObject(&ServiceObject::CloseNow);
        if (work == ServiceWork::kDrain) service->RunDrain(grace_milliseconds);
        service->ServiceTaskEnded(true, work, grace_milliseconds);  // an orphaned service may be gone now
        delete this;
    }

private:
    TcpServiceImpl* service;
    ServiceWork work;
    unsigned long grace_milliseconds;
    bool ran = false;
};

// The grace timer's task: the timer lives in the service and is closed on
// the loop thread before the service can go, never during a firing.
class GraceTask : public Task {
public:
    explicit GraceTask(TcpServiceImpl* service) : service(service) {}
    void Execute() override { service->GraceExpired(); }

private:
    TcpServiceImpl* service;
};

}  // namespace

void ServiceObject::Defer(DeferredKind kind, int argument, unsigned long milliseconds) {
    ++outstanding;
    DeferredTask* task = new (std::nothrow) DeferredTask(this, kind, argument);
    bool queued = task != nullptr && (milliseconds > 0 ? service->loop->TryPostDelayTask(task, milliseconds)
                                                       : service->loop->TryPostTask(task));
    if (!queued) LoseTask(task);
}

bool ServiceObject::PostFirstTask(Task* task) {
    if (service->loop->TryPostTask(task)) return true;
    FirstTaskLost();  // before LoseTask lets the loop thread end the object
    LoseTask(task);
    return false;
}

void ServiceObject::LoseTask(Task* task) {
    if (task != nullptr) {
        static_cast<DeferredTask*>(task)->Unpost();
        delete task;
    }
    service->AddLost(this);
}

Task* ServiceObject::MakeFirstTask(DeferredKind kind) {
    DeferredTask* task = new (std::nothrow) DeferredTask(this, kind, 0);
    if (task != nullptr) ++outstanding;
    return task;
}

void ServiceObject::DropFirstTask(Task* task) {
    static_cast<DeferredTask*>(task)->Unpost();
    delete task;
    --outstanding;
}

// ---- the service ------------------------------------------------------------

bool TcpServiceImpl::Add(ServiceObject* obj) {
    std::lock_guard<std::mutex> guard(lock);
    if (shut_down) return false;
    obj->next = head;
    if (head != nullptr) head->prev = obj;
    head = obj;
    ++live;
    return true;
}

bool TcpServiceImpl::Remove(ServiceObject* obj) {
    std::lock_guard<std::mutex> guard(lock);
    if (obj->prev != nullptr) obj->prev->next = obj->next;
    else head = obj->next;
    if (obj->next != nullptr) obj->next->prev = obj->prev;
    --live;
    changed.notify_all();
    return DrainEndDue();
}

void TcpServiceImpl::AddLost(ServiceObject* obj) {
    std::lock_guard<std::mutex> guard(lock);
    if (obj->lost_tasks++ == 0) {
        obj->lost_next = lost;
        lost = obj;
    }
    has_lost.store(true, std::memory_order_release);
    changed.notify_all();
}

void TcpServiceImpl::FlushLost() {
    ServiceObject* objects;
    bool redo_drain;
    unsigned long grace;
    {
        std::lock_guard<std::mutex> guard(lock);
        objects = lost;
        lost = nullptr;
        redo_drain = drain_lost;
        grace = lost_drain_grace;
        drain_lost = false;
        has_lost.store(false, std::memory_order_relaxed);
    }
    while (objects != nullptr) {
        ServiceObject* obj = objects;
        int tasks;
        {
            std::lock_guard<std::mutex> guard(lock);
            objects = obj->lost_next;
            tasks = obj->lost_tasks;
            obj->lost_tasks = 0;
        }
        obj->outstanding -= tasks;
        // A lost finish is posted again; any other lost work ends the object.
        if (obj->finish_posted) obj->finish_posted = false;
        else obj->CloseNow();
        obj->CheckFinished();
    }
    if (redo_drain) RunDrain(grace);
}

// Objects leave the list only on this thread (Remove, from a task of their
// own, never from within an action), so the walk needs the lock only to read
// the links; objects published meanwhile are in front of the walk and stay
// open.
void TcpServiceImpl::ForEachObject(void (ServiceObject::*action)()) {
    ServiceObject* obj;
    {
        std::lock_guard<std::mutex> guard(lock);
        obj = head;
    }
    while (obj != nullptr) {
        (obj->*action)();
        std::lock_guard<std::mutex> guard(lock);
        obj = obj->next;
    }
}

bool TcpServiceImpl::PostServiceTask(ServiceWork work, unsigned long grace_milliseconds) {
    ServiceTask* task = new (std::nothrow) ServiceTask(this, work, grace_milliseconds);
    if (task == nullptr) return false;
    {
        std::lock_guard<std::mutex> guard(lock);
        ++service_tasks;
    }
    if (loop->TryPostTask(task)) return true;
    delete task;  // its destructor ends it as discarded: Shutdown asks again
    return false;
}

void TcpServiceImpl::ServiceTaskEnded(bool ran, ServiceWork work, unsigned long grace_milliseconds) {
    bool done;
    {
        std::lock_guard<std::mutex> guard(lock);
        --service_tasks;
        // A close that was discarded unrun is asked for again by Shutdown; a
        // drain, by the next completion or task of the service.
        if (!ran) service_task_lost = true;
        if (!ran && work == ServiceWork::kDrain) {
            drain_lost = true;
            lost_drain_grace = grace_milliseconds;
            has_lost.store(true, std::memory_order_release);
        }
        changed.notify_all();
        done = OrphanDone();
    }
    if (done) delete this;
}

bool TcpServiceImpl::DrainEndDue() {
    if (!draining || live > 0 || drain_ending || (drained && closed_handlers.empty())) return false;
    drain_ending = true;
    return true;
}

bool TcpServiceImpl::BeginDrain(TcpService::ClosedHandler on_closed, unsigned long grace_milliseconds) {
    unsigned long long ticket = 0;
    bool was_shut_down;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (on_closed) {
            ticket = ++next_ticket;
            try {
                closed_handlers.emplace_back(ticket, std::move(on_closed));
            } catch (const std::bad_alloc&) {
                return false;
            }
        }
        was_shut_down = shut_down;
        shut_down = true;  // from here on nothing new is published
    }
    if (PostServiceTask(ServiceWork::kDrain, grace_milliseconds)) {
        std::lock_guard<std::mutex> guard(lock);
        draining = true;
        return true;
    }
    if (IsLoopThread(*loop)) {
        RunDrain(grace_milliseconds);
        return true;
    }
    // Nothing can carry the stop: take back what this call changed. The
    // callback may have run meanwhile, from the end of an earlier drain.
    std::lock_guard<std::mutex> guard(lock);
    bool taken_back = ticket == 0;
    for (auto it = closed_handlers.begin(); it != closed_handlers.end(); ++it) {
        if (it->first == ticket) {
            closed_handlers.erase(it);
            taken_back = true;
            break;
        }
    }
    if (!draining) shut_down = was_shut_down;
    return !taken_back;
}

void TcpServiceImpl::RunDrain(unsigned long grace_milliseconds) {
    bool end_due, ended;
    {
        std::lock_guard<std::mutex> guard(lock);
        draining = true;
        shut_down = true;
        end_due = DrainEndDue();
        ended = drained;  // and nothing can be left
    }
    if (end_due) return FinishDrain();
    if (ended) return;
    ForEachObject(&ServiceObject::CloseGracefully);
    // The first drain task arms the grace; it ends with the drain.
    if (!grace_timer) {
        Task* task = new (std::nothrow) GraceTask(this);
        grace_timer.reset(new (std::nothrow) LoopTimer(*loop, task));  // the timer owns task
        if (!grace_timer) delete task;
        // Without a timer nothing would bound the wait: abort what waits now.
        if (!grace_timer || !grace_timer->Arm(grace_milliseconds)) GraceExpired();
    }
}

void TcpServiceImpl::GraceExpired() { ForEachObject(&ServiceObject::GraceExpired); }

void TcpServiceImpl::FinishDrain() {
    grace_timer.reset();
    std::vector<std::pair<unsigned long long, TcpService::ClosedHandler>> handlers;
    {
        std::lock_guard<std::mutex> guard(lock);
        handlers.swap(closed_handlers);
        drained = true;
    }
    for (auto& handler : handlers) handler.second();
    handlers.clear();  // before this may be deleted: the callables go first
    bool done;
    {
        std::lock_guard<std::mutex> guard(lock);
        drain_ending = false;
        changed.notify_all();
        done = OrphanDone();
    }
    if (done) delete this;
}

void TcpServiceImpl::Orphan() {
    bool done;
    {
        std::lock_guard<std::mutex> guard(lock);
        orphaned = true;
        done = OrphanDone();
    }
    if (done) {
        delete this;
        return;
    }
    // A drain already under way ends as it is; otherwise one starts here
    // (on this thread it cannot fail).
    bool started;
    {
        std::lock_guard<std::mutex> guard(lock);
        started = draining;
    }
    if (!started) BeginDrain(nullptr, kDefaultGraceMilliseconds);
}

// Waits until nothing is left; whenever work was lost on the way (a task
// discarded or not allocated), asks the loop again to close what is open.
void TcpServiceImpl::Shutdown() {
    std::unique_lock<std::mutex> guard(lock);
    shut_down = true;
    bool ask = true;
    while (live > 0 || service_tasks > 0 || drain_ending || drain_lost) {
        if (ask && service_tasks == 0) {
            guard.unlock();
            bool posted = PostServiceTask(ServiceWork::kCloseAll);
            guard.lock();
            ask = !posted;
            // Out of memory: try again a little later.
            if (!posted) changed.wait_for(guard, std::chrono::milliseconds(100));
            continue;
        }
        changed.wait(guard);
        if (service_task_lost || lost != nullptr || drain_lost) {
            service_task_lost = false;
            ask = true;
        }
    }
}

size_t TcpServiceImpl::LiveCount() {
    std::lock_guard<std::mutex> guard(lock);
    return live;
}

}  // namespace net
}  // namespace quorvex
