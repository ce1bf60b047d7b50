// The TCP helpers of quorvex_net.h over the overlapped calls of quorvex_io.h
// (reached through platform/net.h, which holds the platform's records).
//
// Every listener and stream is a ServiceObject: its own IOContext and
// IOHandler, so a completion names the object it belongs to. Apart from
// construction, which may happen on any thread before the object is
// published, an object is touched only on the loop thread. Work that must
// not run inside the user's call (the close callback, data held while
// reading was paused, the first accepts and the connect) goes through a
// Deferred task posted to the loop.
//
// An object ends in one place: Finish, run from a Deferred task once its
// socket is closed and no operation or task of it is outstanding. Every
// started operation brings exactly one completion (also when cancelled by
// io::Close), so the count of what is outstanding reaches zero.
//
// A Deferred task lost (destroyed unrun, or not allocated) closes and
// finishes its object at the service's next completion, task or Shutdown;
// the graceful stop (Drain) and orphaned services are described in
// docs/internals/net.md.
#include "quorvex_net.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "platform/net.h"
#include "records.h"
#include "quorvex_timer.h"

namespace quorvex {
namespace net {

namespace {

constexpr unsigned long kReadBufferSize = 64 * 1024;
// Small queued writes are merged up to this size into one operation.
constexpr size_t kMergeLimit = 64 * 1024;
// One write operation sends at most this much: a larger one would only pin
// more memory in the kernel at once (Windows locks the pages of a send).
constexpr size_t kLargestWrite = 256 * 1024;
constexpr int kPendingAccepts = 4;
constexpr unsigned long kAcceptRetryMilliseconds = 100;
// The grace of the graceful stop that Shutdown and destruction start on the
// loop thread; the default of Drain's argument in quorvex_net.h.
constexpr unsigned long kDefaultGraceMilliseconds = 5000;

}  // namespace

class ServiceObject;
class StreamImpl;
class ListenerImpl;

// What a Deferred task does when it runs.
enum class DeferredKind { kFinish, kDeliver, kArmAccepts, kRetryAccept, kConnect };

// What a ServiceTask does besides closing the objects whose tasks were lost.
enum class ServiceWork { kCloseAll, kDrain };

class TcpServiceImpl {
public:
    explicit TcpServiceImpl(ThreadLoopForIO* loop) : loop(loop) {}

    // Publishes obj; false once Shutdown or Drain began (obj is then not
    // tracked).
    bool Add(ServiceObject* obj);
    // Records a Deferred task of obj that will never run. Any thread.
    void AddLost(ServiceObject* obj);
    // Closes the objects whose tasks were lost. Loop thread.
    void FlushLost();
    void FlushLostIfAny() {
        if (has_lost.load(std::memory_order_acquire)) FlushLost();
    }
    // Applies action to every published object. Loop thread.
    void ForEachObject(void (ServiceObject::*action)());
    // Posts a ServiceTask; false when none could be allocated or queued.
    bool PostServiceTask(ServiceWork work, unsigned long grace_milliseconds = 0);
    void ServiceTaskEnded(bool ran, ServiceWork work, unsigned long grace_milliseconds);
    void Shutdown();
    size_t LiveCount();

    // The graceful stop: on_closed (may be empty) is kept for the end, and a
    // ServiceTask carries the stop to the loop thread; on the loop thread a
    // task that cannot be queued is replaced by doing the work at once.
    // False (nothing changed) when neither could be done. Any thread.
    bool BeginDrain(TcpService::ClosedHandler on_closed, unsigned long grace_milliseconds);
    // The stop's work on the loop thread: closes every object gracefully,
    // arms the grace, finishes when nothing is left.
    void RunDrain(unsigned long grace_milliseconds);
    // The grace has passed: aborts what still waits for its writes.
    void GraceExpired();
    // Destruction of the TcpService on the loop thread: drains, then deletes
    // itself. Loop thread.
    void Orphan();

    ThreadLoopForIO* const loop;

private:
    friend class ServiceObject;
    friend class StreamImpl;
    friend class ListenerImpl;
    // Unpublishes obj after its last callback; true when the drain's end is
    // now due (the caller then calls FinishDrain once done with obj). Loop
    // thread.
    bool Remove(ServiceObject* obj);
    // True when a drain is on, nothing is left and its end has not run (or
    // new callbacks wait); marks that end as running. Under lock.
    bool DrainEndDue();
    // Runs the end of a drain on the loop thread: closes the grace timer,
    // runs the callbacks; deletes this when orphaned and nothing is left.
    void FinishDrain();
    bool OrphanDone() const { return orphaned && live == 0 && service_tasks == 0 && !drain_ending && drained; }

    // ---- guarded by lock ----
    std::mutex lock;
    std::condition_variable changed;
    ServiceObject* head = nullptr;  // published objects, newest first
    ServiceObject* lost = nullptr;  // objects with lost tasks
    size_t live = 0;
    size_t service_tasks = 0;  // ServiceTasks queued or running
    bool service_task_lost = false;  // one was discarded unrun
    bool shut_down = false;
    bool draining = false;      // a drain task has run or is queued
    bool drain_lost = false;    // a drain task was discarded unrun: redo it
    unsigned long lost_drain_grace = 0;  // with this grace
    bool drain_ending = false;  // FinishDrain runs
    bool drained = false;       // FinishDrain has run once
    bool orphaned = false;      // the TcpService is gone
    // Callbacks of Drain calls, each with its ticket (for taking back one
    // whose task could not be queued).
    std::vector<std::pair<unsigned long long, TcpService::ClosedHandler>> closed_handlers;
    unsigned long long next_ticket = 0;
    // ---- loop thread ----
    std::unique_ptr<LoopTimer> grace_timer;  // armed by the first drain task
    // ---- any thread ----
    std::atomic<bool> has_lost{false};
};

// The part every listener and stream shares: the IOContext, the place in
// the service's list, and the count of its outstanding operations and tasks.
class ServiceObject : public ThreadLoopForIO::IOHandler {
public:
    explicit ServiceObject(TcpServiceImpl* service) : service(service) { context.handler = this; }
    ~ServiceObject() override = default;

    void OnIOCompleted(ThreadLoopForIO::IOContext*, Overlapped* overlapped, unsigned long bytes,
                       unsigned long error) final {
        TcpServiceImpl* owner = service;
        --outstanding;
        Completed(overlapped, bytes, error);
        CheckFinished();
        owner->FlushLostIfAny();
    }

    // Runs a Deferred task's work. Loop thread.
    void RunDeferred(DeferredKind kind, int argument) {
        --outstanding;
        if (kind == DeferredKind::kFinish) {
            Finish();  // deletes this
            return;
        }
        Deferred(kind, argument);
        CheckFinished();
    }

    // Posts a Deferred task (delayed when milliseconds > 0). Loop thread.
    void Defer(DeferredKind kind, int argument = 0, unsigned long milliseconds = 0);

    // The first task of an object made on another thread: counted here,
    // before the object is published; posted with PostFirstTask after.
    // Null when it cannot be allocated.
    Task* MakeFirstTask(DeferredKind kind);
    // False when the loop could not queue it (out of memory): the task is
    // then recorded as lost.
    bool PostFirstTask(Task* task);
    // Drops a first task that was never posted.
    void DropFirstTask(Task* task);
    // A task that will not run: deleted unrun, recorded as lost.
    void LoseTask(Task* task);

    // Closes at once (CloseAll, lost tasks). Loop thread.
    virtual void CloseNow() = 0;
    // Closes as the graceful stop does. Loop thread.
    virtual void CloseGracefully() = 0;
    // The graceful stop's grace has passed. Loop thread.
    virtual void GraceExpired() {}
    // The first task could not be queued. The creating thread.
    virtual void FirstTaskLost() {}

    // Finishes once the socket is closed and nothing is outstanding.
    void CheckFinished() {
        if (!finish_posted && SocketClosed() && outstanding == 0) {
            finish_posted = true;
            Defer(DeferredKind::kFinish);
        }
    }

    TcpServiceImpl* const service;
    ThreadLoopForIO::IOContext context;

protected:
    virtual void Completed(Overlapped* overlapped, unsigned long bytes, unsigned long error) = 0;
    virtual void Deferred(DeferredKind kind, int argument) = 0;
    virtual bool SocketClosed() const = 0;
    // The last call: the object's final callback, Remove, delete.
    virtual void Finish() = 0;

    // Started operations and queued tasks not yet completed or run.
    int outstanding = 0;

private:
    friend class TcpServiceImpl;
    bool finish_posted = false;
    // ---- guarded by service->lock ----
    ServiceObject* prev = nullptr;
    ServiceObject* next = nullptr;
    ServiceObject* lost_next = nullptr;
    int lost_tasks = 0;
};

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

Endpoint ToEndpoint(const platform::SocketAddress& address) {
    Endpoint endpoint;
    platform::FormatAddress(address, &endpoint.host, &endpoint.port);
    return endpoint;
}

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

// ---- streams ------------------------------------------------------------------

class StreamImpl final : public Stream, public ServiceObject {
public:
    enum class State { kConnecting, kOpen, kClosing, kClosed };

    StreamImpl(TcpServiceImpl* service, void* socket, State state)
        : ServiceObject(service), socket(socket), state(state) {}

    // Accepted connections: registered, TCP_NODELAY set, handed to the user.
    void Accepted(const TcpService::AcceptHandler& on_accept) {
        service->loop->RegisterIOHandle(socket, &context);
        platform::SetNoDelay(socket);
        handed_out = true;
        on_accept(*this);
    }

    // Before publishing: the connect starts from a task on the loop thread,
    // or, with a failure, that task reports it.
    void PrepareConnect(const platform::SocketAddress& remote, TcpService::ConnectHandler handler,
                        const Error& failure) {
        on_connect = std::move(handler);
        address = remote;
        reason = failure;
        if (failure) state = State::kClosed;
        else service->loop->RegisterIOHandle(socket, &context);
    }

    TcpService::ConnectHandler TakeConnectHandler() { return std::move(on_connect); }
    void FirstTaskLost() override {
        if (!reason) reason = Error("memory", platform::kOutOfMemory);
    }

    // A connect that failed: its callback reports why.
    void FailConnect(const Error& error) {
        reason = error;
        CloseSocket();
    }

    void Read(ReadHandler on_read);
    void PauseReading() { reading = false; }
    bool Write(std::string data);
    size_t QueuedBytes() const { return queued_bytes; }
    void Close();
    void Shutdown(unsigned long linger_milliseconds);
    void Abort();
    void OnClose(CloseHandler handler) { on_close = std::move(handler); }
    void OnDrain(DrainHandler handler) { on_drain = std::move(handler); }
    bool IsClosing() const { return state != State::kOpen; }
    // The lingering close's time is up: the socket closes.
    void LingerExpired() {
        if (state == State::kClosing) CloseSocket();
    }
    void* Socket() const { return socket; }
    void CloseNow() override { Abort(); }
    // A connect still under way is cancelled, as by CloseAll.
    void CloseGracefully() override {
        if (state == State::kConnecting) return Abort();
        Close();
    }
    // What is still closing waits for writes the peer does not take.
    // A lingering close that has sent everything only waits for the peer's
    // end: it closes without an error.
    void GraceExpired() override {
        if (state == State::kClosing && send_shut) return CloseSocket();
        if (state == State::kOpen || state == State::kClosing) Fail(Error("write", platform::kTimedOut));
    }

protected:
    void Completed(Overlapped* overlapped, unsigned long bytes, unsigned long error) override;
    void Deferred(DeferredKind kind, int) override;
    bool SocketClosed() const override { return state == State::kClosed; }
    void Finish() override;

private:
    void StartReading();
    void ReadDone(unsigned long bytes, unsigned long error);
    void Deliver();
    void StartWriting();
    void WriteDone(unsigned long bytes, unsigned long error);
    void ConnectDone(unsigned long error);
    // Everything queued was sent while closing: Close closes the socket;
    // Shutdown ends the sending side and reads on until the peer's end.
    void SendingDone();
    // A read whose data is dropped (the lingering close). Closes the socket
    // when none can start.
    void StartDropRead();
    void Fail(const Error& error) {
        if (!reason) reason = error;
        Abort();
    }
    void CloseSocket();

    void* socket;
    State state;
    bool handed_out = false;  // the user has the stream: the close callback applies
    Error reason;
    TcpService::ConnectHandler on_connect;
    platform::SocketAddress address;  // connect: the peer
    ReadHandler on_read;
    ReadHandler replacement;  // a Read from within the read callback
    bool in_read_callback = false;
    bool has_replacement = false;
    CloseHandler on_close;
    DrainHandler on_drain;

    // Reading: at most one read in flight into buffer.
    std::unique_ptr<char[]> buffer;
    platform::OperationRecord read_record;
    bool read_in_flight = false;
    bool reading = false;         // the user wants data (Read, not paused)
    unsigned long held = 0;       // bytes read and not yet delivered
    bool held_end = false;        // the end of the stream, not yet delivered
    bool delivery_posted = false;

    // Writing: the front of the queue is in flight from queue_offset on.
    platform::OperationRecord write_record;
    bool write_in_flight = false;
    std::deque<std::string> queue;
    size_t queue_offset = 0;
    size_t queued_bytes = 0;

    platform::OperationRecord connect_record;

    // The lingering close (Shutdown): the linger's length, whether the
    // sending side is shut, and the timer that bounds the wait for the peer.
    bool lingering = false;
    bool send_shut = false;
    unsigned long linger_milliseconds = 0;
    std::unique_ptr<LoopTimer> linger_timer;
};

namespace {

// The linger timer's task: the timer belongs to the stream and is closed
// (in CloseSocket) before the stream can go.
class LingerTask : public Task {
public:
    explicit LingerTask(StreamImpl* stream) : stream(stream) {}
    void Execute() override { stream->LingerExpired(); }

private:
    StreamImpl* stream;
};

}  // namespace

void StreamImpl::Read(ReadHandler handler) {
    if (state != State::kOpen) return;
    if (in_read_callback) {
        replacement = std::move(handler);
        has_replacement = true;
    } else {
        on_read = std::move(handler);
    }
    reading = true;
    if ((held > 0 || held_end) && !delivery_posted) {
        delivery_posted = true;
        Defer(DeferredKind::kDeliver);
    }
    StartReading();
}

void StreamImpl::StartReading() {
    if (state != State::kOpen || !reading || read_in_flight || held > 0 || held_end) return;
    if (!buffer) {
        buffer.reset(new (std::nothrow) char[kReadBufferSize]);
        if (!buffer) return Fail(Error("memory", platform::kOutOfMemory));
    }
    unsigned long error = platform::StartRead(socket, buffer.get(), kReadBufferSize, &read_record);
    if (error != 0) return Fail(Error("read", error));
    read_in_flight = true;
    ++outstanding;
}

void StreamImpl::ReadDone(unsigned long bytes, unsigned long error) {
    read_in_flight = false;
    // Lingering: what the peer still sends is dropped until its end.
    if (state == State::kClosing && send_shut) {
        if (error != 0 || bytes == 0) return CloseSocket();
        return StartDropRead();
    }
    // After Close no more data is wanted; after Abort this is the cancel.
    if (state != State::kOpen) return;
    if (error != 0) return Fail(Error("read", error));
    if (bytes == 0) held_end = true;
    held = bytes;
    if (reading) Deliver();
}

// Hands what was read to the read callback, then reads on.
void StreamImpl::Deliver() {
    if (state != State::kOpen || !reading) return;
    if (held > 0 || held_end) {
        unsigned long size = held;
        bool end = held_end;
        held = 0;
        held_end = false;
        in_read_callback = true;
        if (on_read) on_read(*this, end ? nullptr : buffer.get(), end ? 0 : size);
        in_read_callback = false;
        if (has_replacement) {
            on_read = std::move(replacement);
            replacement = nullptr;
            has_replacement = false;
        }
        if (end) return Close();
    }
    StartReading();
}

bool StreamImpl::Write(std::string data) {
    if (state != State::kOpen) return false;
    if (data.empty()) return true;
    size_t size = data.size();
    try {
        queue.push_back(std::move(data));
    } catch (const std::bad_alloc&) {
        return false;
    }
    queued_bytes += size;
    if (!write_in_flight) StartWriting();
    return true;
}

void StreamImpl::StartWriting() {
    if (queue.empty()) return;
    // Merge small writes queued behind the front into it: one operation
    // instead of many. Only done while no write is in flight.
    try {
        while (queue.size() >= 2 && queue.front().size() - queue_offset + queue[1].size() <= kMergeLimit) {
            std::string& front = queue.front();
            front.erase(0, queue_offset);
            queue_offset = 0;
            front += queue[1];
            queue.erase(queue.begin() + 1);
        }
    } catch (const std::bad_alloc&) {
        // Sending the chunks one by one works as well.
    }
    const std::string& front = queue.front();
    size_t size = front.size() - queue_offset;
    if (size > kLargestWrite) size = kLargestWrite;
    unsigned long error = platform::StartWrite(socket, front.data() + queue_offset, static_cast<unsigned long>(size),
                                               &write_record);
    if (error != 0) return Fail(Error("write", error));
    write_in_flight = true;
    ++outstanding;
}

void StreamImpl::WriteDone(unsigned long bytes, unsigned long error) {
    write_in_flight = false;
    if (state == State::kClosed) return;
    if (error != 0) return Fail(Error("write", error));
    if (bytes == 0) return Fail(Error("write", platform::kConnectionReset));
    queued_bytes -= bytes;
    queue_offset += bytes;
    while (!queue.empty() && queue_offset >= queue.front().size()) {
        queue_offset -= queue.front().size();
        queue.pop_front();
    }
    if (!queue.empty()) return StartWriting();
    if (state == State::kClosing) return SendingDone();
    if (!on_drain) return;
    // Held aside while it runs, so that the callback may replace itself.
    DrainHandler handler = std::move(on_drain);
    on_drain = nullptr;
    handler(*this);
    if (!on_drain) on_drain = std::move(handler);
}

void StreamImpl::ConnectDone(unsigned long error) {
    if (state == State::kClosed) {
        if (!reason) reason = Error("connect", error != 0 ? error : platform::kCancelled);
        return;
    }
    error = platform::FinishConnect(socket, error);
    if (error != 0) return FailConnect(Error("connect", error));
    state = State::kOpen;
    handed_out = true;
    platform::SetNoDelay(socket);
    TcpService::ConnectHandler handler = std::move(on_connect);
    on_connect = nullptr;
    if (handler) handler(this, Error());
}

void StreamImpl::Close() {
    if (state != State::kOpen) return;
    state = State::kClosing;
    reading = false;
    if (!write_in_flight && queue.empty()) CloseSocket();
}

void StreamImpl::Shutdown(unsigned long milliseconds) {
    if (state != State::kOpen) return;
    state = State::kClosing;
    reading = false;
    lingering = true;
    linger_milliseconds = milliseconds;
    if (!write_in_flight && queue.empty()) SendingDone();
}

void StreamImpl::SendingDone() {
    if (!lingering || platform::ShutdownSend(socket) != 0) return CloseSocket();
    send_shut = true;
    // The end the peer sent is still held when reading was paused: done.
    if (held_end) return CloseSocket();
    held = 0;
    Task* task = new (std::nothrow) LingerTask(this);
    linger_timer.reset(new (std::nothrow) LoopTimer(*service->loop, task));  // the timer owns task
    if (!linger_timer) delete task;
    // Without a timer nothing would bound the wait: close now.
    if (!linger_timer || !linger_timer->Arm(linger_milliseconds)) return CloseSocket();
    if (!read_in_flight) StartDropRead();
}

void StreamImpl::StartDropRead() {
    if (!buffer) {
        buffer.reset(new (std::nothrow) char[kReadBufferSize]);
        if (!buffer) return CloseSocket();
    }
    if (platform::StartRead(socket, buffer.get(), kReadBufferSize, &read_record) != 0) return CloseSocket();
    read_in_flight = true;
    ++outstanding;
}

void StreamImpl::Abort() {
    if (state == State::kClosed) return;
    // A write in flight reads from the front chunk until its completion has
    // been dispatched (the kernel may still copy from it after the close):
    // keep that chunk until the stream finishes, drop the rest.
    if (write_in_flight) {
        queue.erase(queue.begin() + 1, queue.end());
    } else {
        queue.clear();
        queue_offset = 0;
    }
    queued_bytes = 0;
    CloseSocket();
}

// Closing the socket cancels what is in flight; each cancelled operation
// still completes once, and CheckFinished waits for those completions.
void StreamImpl::CloseSocket() {
    state = State::kClosed;
    reading = false;
    linger_timer.reset();  // also from its own firing: the timer lets go of its task after it
    if (socket != nullptr) platform::CloseSocket(socket);
    socket = nullptr;
    CheckFinished();
}

void StreamImpl::Completed(Overlapped* overlapped, unsigned long bytes, unsigned long error) {
    if (overlapped == read_record.overlapped()) return ReadDone(bytes, error);
    if (overlapped == write_record.overlapped()) return WriteDone(bytes, error);
    ConnectDone(error);
}

void StreamImpl::Deferred(DeferredKind kind, int) {
    if (kind == DeferredKind::kDeliver) {
        delivery_posted = false;
        return Deliver();
    }
    // kConnect: the socket is registered; start from the loop thread so that
    // the completion never races the start.
    if (state != State::kConnecting) return CheckFinished();
    unsigned long error = platform::StartConnect(socket, address, &connect_record);
    if (error != 0) return FailConnect(Error("connect", error));
    ++outstanding;
}

void StreamImpl::Finish() {
    if (handed_out) {
        if (on_close) on_close(*this, reason);
    } else if (on_connect) {
        if (!reason) reason = Error("connect", platform::kCancelled);
        on_connect(nullptr, reason);
    }
    TcpServiceImpl* owner = service;
    const bool drain_end = owner->Remove(this);
    delete this;
    if (drain_end) owner->FinishDrain();
}

// ---- listeners ----------------------------------------------------------------

class ListenerImpl final : public Listener, public ServiceObject {
public:
    ListenerImpl(TcpServiceImpl* service, void* socket, const platform::SocketAddress& local,
                 TcpService::AcceptHandler on_accept)
        : ServiceObject(service), socket(socket), local(local), on_accept(std::move(on_accept)) {}

    Endpoint Local() const { return ToEndpoint(local); }
    void Close() {
        if (closing) return;
        closing = true;
        StopAccepting();
        CheckFinished();
    }
    void CloseNow() override { Close(); }
    void CloseGracefully() override { Close(); }

protected:
    void Completed(Overlapped* overlapped, unsigned long bytes, unsigned long error) override;
    void Deferred(DeferredKind kind, int slot) override {
        if (kind == DeferredKind::kArmAccepts) {
            for (int i = 0; i < kPendingAccepts; ++i) Arm(i);
        } else {
            Arm(slot);
        }
    }
    // A listener that stopped accepting by itself stays until it is closed,
    // so that the pointer Listen returned stays valid for its owner.
    bool SocketClosed() const override { return closing && socket == nullptr; }
    void Finish() override {
        TcpServiceImpl* owner = service;
        const bool drain_end = owner->Remove(this);
        delete this;
        if (drain_end) owner->FinishDrain();
    }

private:
    void Arm(int slot);
    // An accept failed for lack of descriptors or memory: retried later, and
    // one record per episode (until an accept succeeds again).
    void RetryLater(int slot, unsigned long error);
    void StopAccepting() {
        if (socket != nullptr) platform::CloseSocket(socket);
        socket = nullptr;
    }

    void* socket;
    bool closing = false;
    bool exhausted = false;  // an episode without descriptors or memory is on
    platform::SocketAddress local;
    TcpService::AcceptHandler on_accept;
    platform::AcceptRecord requests[kPendingAccepts];
};

void ListenerImpl::Arm(int slot) {
    if (socket == nullptr) return;
    unsigned long error = platform::StartAccept(socket, &requests[slot]);
    if (error == 0) {
        ++outstanding;
    } else if (platform::IsResourceExhaustion(error)) {
        RetryLater(slot, error);
    } else {
        // The socket cannot take accepts (its registration with the loop
        // failed, which the loop's record tells): retrying would not help.
        StopAccepting();
    }
}

void ListenerImpl::Completed(Overlapped* overlapped, unsigned long, unsigned long error) {
    int slot = 0;
    while (slot + 1 < kPendingAccepts && requests[slot].overlapped() != overlapped) ++slot;
    void* accepted = platform::FinishAccept(&requests[slot], error);
    if (socket == nullptr) {
        if (accepted != nullptr) platform::CloseSocket(accepted);
        return;
    }
    if (accepted != nullptr) {
        exhausted = false;
        StreamImpl* stream = nullptr;
        try {
            stream = new StreamImpl(service, accepted, StreamImpl::State::kOpen);
        } catch (const std::bad_alloc&) {
        }
        if (stream == nullptr) {
            platform::CloseSocket(accepted);
        } else if (!service->Add(stream)) {
            platform::CloseSocket(accepted);
            delete stream;
        } else {
            stream->Accepted(on_accept);  // the callback may close this listener
        }
    } else if (platform::IsResourceExhaustion(error)) {
        return RetryLater(slot, error);
    }
    Arm(slot);
}

void ListenerImpl::RetryLater(int slot, unsigned long error) {
    if (!exhausted) {
        exhausted = true;
        WriteRecord(Record::AcceptResourcesExhausted, int(error));
    }
    Defer(DeferredKind::kRetryAccept, slot, kAcceptRetryMilliseconds);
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

// ---- the public faces ------------------------------------------------------------

namespace {

StreamImpl* Self(Stream* stream) { return static_cast<StreamImpl*>(stream); }
const StreamImpl* Self(const Stream* stream) { return static_cast<const StreamImpl*>(stream); }

}  // namespace

std::string Error::Text() const {
    if (code == 0) return "no error";
    return std::string(operation) + ": " + platform::ErrorText(code) + " (" + std::to_string(code) + ")";
}

std::string Endpoint::Text() const {
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return text + ":" + std::to_string(port);
}

void Stream::Read(ReadHandler on_read) { Self(this)->Read(std::move(on_read)); }
void Stream::PauseReading() { Self(this)->PauseReading(); }
bool Stream::Write(const void* data, size_t size) {
    if (size == 0) return Self(this)->Write(std::string());
    try {
        return Self(this)->Write(std::string(static_cast<const char*>(data), size));
    } catch (const std::bad_alloc&) {
        return false;
    }
}
bool Stream::Write(std::string data) { return Self(this)->Write(std::move(data)); }
size_t Stream::QueuedBytes() const { return Self(this)->QueuedBytes(); }
void Stream::Close() { Self(this)->Close(); }
void Stream::Shutdown(unsigned long linger_milliseconds) { Self(this)->Shutdown(linger_milliseconds); }
void Stream::Abort() { Self(this)->Abort(); }
void Stream::OnClose(CloseHandler on_close) { Self(this)->OnClose(std::move(on_close)); }
void Stream::OnDrain(DrainHandler on_drain) { Self(this)->OnDrain(std::move(on_drain)); }
bool Stream::IsClosing() const { return Self(this)->IsClosing(); }
void* Stream::Handle() const { return Self(this)->Socket(); }
ThreadLoopForIO& Stream::Loop() const { return *Self(this)->service->loop; }

Endpoint Stream::Peer() const {
    platform::SocketAddress address;
    if (Handle() == nullptr || !platform::PeerAddress(Handle(), &address)) return Endpoint();
    return ToEndpoint(address);
}

Endpoint Stream::Local() const {
    platform::SocketAddress address;
    if (Handle() == nullptr || !platform::LocalAddress(Handle(), &address)) return Endpoint();
    return ToEndpoint(address);
}

Endpoint Listener::Local() const { return static_cast<const ListenerImpl*>(this)->Local(); }
void Listener::Close() { static_cast<ListenerImpl*>(this)->Close(); }

TcpService::TcpService(ThreadLoopForIO& loop) : impl(new (std::nothrow) TcpServiceImpl(&loop)), service_loop(&loop) {}

TcpService::~TcpService() {
    if (impl == nullptr) return;
    if (IsLoopThread(*service_loop)) {
        impl->Orphan();
        return;
    }
    impl->Shutdown();
    delete impl;
}

Listener* TcpService::Listen(const Endpoint& where, AcceptHandler on_accept, Error* error, int backlog) {
    Error ignored;
    Error& failure = error != nullptr ? *error : ignored;
    failure = Error();
    if (impl == nullptr) {
        failure = Error("memory", platform::kOutOfMemory);
        return nullptr;
    }
    platform::SocketAddress address;
    if (unsigned long code = platform::ParseAddress(where.host, where.port, &address)) {
        failure = Error("address", code);
        return nullptr;
    }
    void* socket = nullptr;
    if (unsigned long code = platform::CreateTcpSocket(address.family, &socket)) {
        failure = Error("socket", code);
        return nullptr;
    }
    const char* operation = "";
    if (unsigned long code = platform::BindAndListen(socket, address, backlog, &operation)) {
        platform::CloseSocket(socket);
        failure = Error(operation, code);
        return nullptr;
    }
    platform::LocalAddress(socket, &address);
    ListenerImpl* listener = nullptr;
    try {
        listener = new ListenerImpl(impl, socket, address, std::move(on_accept));
    } catch (const std::bad_alloc&) {
    }
    Task* arm = listener != nullptr ? listener->MakeFirstTask(DeferredKind::kArmAccepts) : nullptr;
    // Registered before it is published, since CloseAll may close it at once;
    // accepts start from the loop thread, so their completions never race
    // this thread.
    if (arm != nullptr) impl->loop->RegisterIOHandle(socket, &listener->context);
    if (arm == nullptr || !impl->Add(listener)) {
        failure = arm == nullptr ? Error("memory", platform::kOutOfMemory) : Error("service", platform::kShutDown);
        if (arm != nullptr) listener->DropFirstTask(arm);
        delete listener;
        platform::CloseSocket(socket);
        return nullptr;
    }
    if (!listener->PostFirstTask(arm)) {
        // The loop could not queue the accepts: the listener is closed from
        // the lost-task path, and the caller never sees it.
        failure = Error("memory", platform::kOutOfMemory);
        return nullptr;
    }
    return listener;
}

void TcpService::Connect(const Endpoint& remote, ConnectHandler on_connect) {
    if (impl == nullptr) {
        if (on_connect) on_connect(nullptr, Error("memory", platform::kOutOfMemory));
        return;
    }
    platform::SocketAddress address;
    Error failure;
    void* socket = nullptr;
    if (unsigned long code = platform::ParseAddress(remote.host, remote.port, &address)) {
        failure = Error("address", code);
    } else if (unsigned long code = platform::CreateTcpSocket(address.family, &socket)) {
        failure = Error("socket", code);
    }
    StreamImpl* stream = nullptr;
    try {
        stream = new StreamImpl(impl, socket, StreamImpl::State::kConnecting);
    } catch (const std::bad_alloc&) {
    }
    Task* start = stream != nullptr ? stream->MakeFirstTask(DeferredKind::kConnect) : nullptr;
    if (start != nullptr) stream->PrepareConnect(address, std::move(on_connect), failure);
    if (start == nullptr || !impl->Add(stream)) {
        // Nothing was published: a task of its own reports why.
        if (socket != nullptr) platform::CloseSocket(socket);
        Error why = start == nullptr ? Error("memory", platform::kOutOfMemory) : Error("service", platform::kShutDown);
        if (start != nullptr) {
            on_connect = stream->TakeConnectHandler();
            stream->DropFirstTask(start);
        }
        delete stream;
        struct Report : Task {
            ConnectHandler handler;
            Error why;
            void Execute() override {
                if (handler) handler(nullptr, why);
                delete this;
            }
        };
        // When the report cannot be queued either, the caller hears it now.
        Report* report = new (std::nothrow) Report;
        if (report == nullptr) {
            if (on_connect) on_connect(nullptr, why);
            return;
        }
        report->handler = std::move(on_connect);
        report->why = why;
        if (!impl->loop->TryPostTask(report)) {
            ConnectHandler handler = std::move(report->handler);
            delete report;
            if (handler) handler(nullptr, why);
        }
        return;
    }
    // When the loop cannot queue it, the stream is closed from the lost-task
    // path and its callback reports "memory".
    stream->PostFirstTask(start);
}

void TcpService::CloseAll() {
    if (impl != nullptr) impl->PostServiceTask(ServiceWork::kCloseAll);
}

bool TcpService::Drain(ClosedHandler on_closed, unsigned long grace_milliseconds) {
    if (impl != nullptr) return impl->BeginDrain(std::move(on_closed), grace_milliseconds);
    if (on_closed) on_closed();  // nothing was ever open
    return true;
}

void TcpService::Shutdown() {
    if (impl == nullptr) return;
    // The loop thread cannot wait for itself: it starts the graceful stop.
    if (IsLoopThread(*service_loop)) impl->BeginDrain(nullptr, kDefaultGraceMilliseconds);
    else impl->Shutdown();
}

size_t TcpService::LiveCount() const { return impl == nullptr ? 0 : impl->LiveCount(); }

ThreadLoopForIO& TcpService::Loop() const { return *service_loop; }

}  // namespace net
}  // namespace quorvex
