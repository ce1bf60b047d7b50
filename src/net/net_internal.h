// The TCP helpers' internal classes: the service (TcpServiceImpl), the
// objects it owns (ServiceObject, with StreamImpl and ListenerImpl), and
// what their files share. service.cpp holds the service and the objects'
// deferred tasks, stream.cpp the streams, net.cpp the listeners (whose
// record names .\net) and the public faces of quorvex_net.h.
//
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
#ifndef QUORVEX_NET_NET_INTERNAL_H
#define QUORVEX_NET_NET_INTERNAL_H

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

// The Endpoint of a platform address.
inline Endpoint ToEndpoint(const platform::SocketAddress& address) {
    Endpoint endpoint;
    platform::FormatAddress(address, &endpoint.host, &endpoint.port);
    return endpoint;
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

}  // namespace net
}  // namespace quorvex

#endif  // QUORVEX_NET_NET_INTERNAL_H
