// The TCP helpers' listeners (ListenerImpl, which writes the .\net record)
// and the public faces of quorvex_net.h over the internal classes of
// net_internal.h.
#include "net/net_internal.h"

#include "records.h"

namespace quorvex {
namespace net {

// Runs for each slot from the first deferred task, again after a completion, and from the retry
// task. A closed listener has a null socket, so a late retry or a close made inside the accept
// callback ends here and the slot stays idle.
void ListenerImpl::Arm(int slot) {
    if (socket == nullptr) return;
    unsigned long error = platform::StartAccept(socket, &requests[slot]);
    if (error == 0) {
        // Counted only when the accept really started, since only then will a completion come;
        // OnIOCompleted takes it off again. Counting a failed start would keep the listener from
        // ever finishing.
        ++outstanding;
    } else if (platform::IsResourceExhaustion(error)) {
        RetryLater(slot, error);
    } else {
        // The socket cannot take accepts (its registration with the loop
        // failed, which the loop's record tells): retrying would not help.
        StopAccepting();
    }
}

// OnIOCompleted has already lowered the count before this runs and checks for the end afterwards,
// so re-arming here raises the count in time to keep the listener alive.
void ListenerImpl::Completed(Overlapped* overlapped, unsigned long, unsigned long error) {
    // The completion names only its Overlapped, so the slot is found by comparing records. The
    // last slot is not compared: when slots 0 to 2 do not match, the loop stops at 3.
    int slot = 0;
    while (slot + 1 < kPendingAccepts && requests[slot].overlapped() != overlapped) ++slot;
    // Called before the closed check, so that a connection accepted just as the listener closed is
    // still taken over and closed instead of leaking.
    void* accepted = platform::FinishAccept(&requests[slot], error);
    if (socket == nullptr) {
        if (accepted != nullptr) platform::CloseSocket(accepted);
        return;
    }
    if (accepted != nullptr) {
        exhausted = false;
        StreamImpl* stream = nullptr;
        // Running out of memory here costs this one connection; the listener goes on and arms the
        // slot again.
        try {
            stream = new StreamImpl(service, accepted, StreamImpl::State::kOpen);
        } catch (const std::bad_alloc&) {
        }
        if (stream == nullptr) {
            platform::CloseSocket(accepted);
        } else if (!service->Add(stream)) {
            // Add refused because the service is stopping. The stream has no destructor that
            // closes its socket, so both are released here.
            platform::CloseSocket(accepted);
            delete stream;
        } else {
            stream->Accepted(on_accept);  // the callback may close this listener
        }
    } else if (platform::IsResourceExhaustion(error)) {
        // Returns without arming: the deferred task arms this slot later, and arming now as well
        // would use one record for two accepts.
        return RetryLater(slot, error);
    }
    // Also reached after other accept errors, which concern one connection and not the listener.
    Arm(slot);
}

// The slots retry independently, the record does not. If all 4 fail in one episode, 4 tasks are
// deferred by 100 ms each, but one record is written; the next successful accept clears the flag.
void ListenerImpl::RetryLater(int slot, unsigned long error) {
    if (!exhausted) {
        exhausted = true;
        WriteRecord(Record::AcceptResourcesExhausted, int(error));
    }
    Defer(DeferredKind::kRetryAccept, slot, kAcceptRetryMilliseconds);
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
// The bytes are copied, so the caller may reuse its buffer on return. With size 0 the pointer is
// not looked at and may be null; a copy that cannot be allocated gives false.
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

// An empty Endpoint stands for a stream without a socket as well as for a failed query.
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

// Answers from the address stored by Listen, so it still works once the socket is closed.
Endpoint Listener::Local() const { return static_cast<const ListenerImpl*>(this)->Local(); }
void Listener::Close() { static_cast<ListenerImpl*>(this)->Close(); }

// A failed allocation leaves impl null instead of throwing, which is why the methods below test
// it. The loop is kept separately so that Loop() works even then.
TcpService::TcpService(ThreadLoopForIO& loop) : impl(new (std::nothrow) TcpServiceImpl(&loop)), service_loop(&loop) {}

// On the loop thread waiting would block the very work waited for, so impl is left to drain and
// delete itself. On another thread it is shut down and deleted here.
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
    // Reads back what was bound: with port 0 the system chooses the port, and Listener::Local must
    // report the chosen one.
    platform::LocalAddress(socket, &address);
    ListenerImpl* listener = nullptr;
    try {
        listener = new ListenerImpl(impl, socket, address, std::move(on_accept));
    } catch (const std::bad_alloc&) {
    }
    // Counts as outstanding before the listener is published, so a close arriving early cannot
    // finish and delete it while this task is still to come.
    Task* arm = listener != nullptr ? listener->MakeFirstTask(DeferredKind::kArmAccepts) : nullptr;
    // Registered before it is published, since CloseAll may close it at once;
    // accepts start from the loop thread, so their completions never race
    // this thread.
    if (arm != nullptr) impl->loop->RegisterIOHandle(socket, &listener->context);
    // Until Add succeeds the listener, its task and the socket belong to this call and are undone
    // here. Afterwards the service owns them, so the later failure path deletes nothing.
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

// Failures normally reach on_connect through a task on the loop. It is called directly, on the
// calling thread, only when there is no service or the report cannot be allocated or queued.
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
        // Made even when the address or socket failed: PrepareConnect then marks it closed, and
        // its first task carries the failure to the callback.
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
            // PrepareConnect moved the handler into the stream, so it is taken back before the
            // stream is deleted.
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
            // The refused report is still owned here. Its handler is moved out first, so the
            // report is gone before user code runs.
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

// Without impl the callback runs inside this call, before it returns true.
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
