// The local agent's transport: one Unix socket per user, reachable by that
// user only. The agent listens; front ends connect, send one request line and
// read one answer line (JSON texts, '\n'-terminated, bounded in size and time).
// No network listener exists and nothing is accepted from another user: the
// directory is 0700, the socket 0600, and both ends check the peer's user.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorvane/error.h"

namespace quorvane::agent {

// $XDG_RUNTIME_DIR/quorvane/agent.sock; when XDG_RUNTIME_DIR is unset, empty
// or not absolute: /tmp/quorvane-{uid}/agent.sock.
std::filesystem::path socket_path();
std::filesystem::path socket_path(const char* runtime_dir, uid_t uid);

struct Limits {
    std::size_t max_request_bytes = 64 * 1024;      // a longer request line is answered with an error and dropped
    std::size_t max_answer_bytes = 256 * 1024 * 1024;  // a client refuses a longer answer
    std::chrono::milliseconds idle{5'000};           // a client silent this long (no complete request) is dropped
    std::size_t max_clients = 64;                    // connections beyond this are told "busy" and closed
    // Attached streams beyond this are refused ("busy"), so the connections
    // left over (max_clients less this) stay free for calls.
    std::size_t max_streams = 48;
    // A stream's lines not yet taken by its reader: beyond this it is dropped.
    std::size_t max_stream_backlog = 16 * 1024 * 1024;
    // All streams' lines not yet taken, together: beyond this the stream
    // furthest behind is dropped, so stalled readers cannot add up.
    std::size_t max_total_backlog = 64 * 1024 * 1024;
};

// Names one connection of a Server for as long as it is open.
using ConnectionId = std::uint64_t;

// What a server's dispatcher makes of one request. Now: `text` is the
// answer. Later: the answer follows through Server::reply (a broker call
// running elsewhere); the connection is not dropped for being idle, and a
// line it sends meanwhile goes to the dispatcher too, whose Now answer then
// is the awaited one (a caller taking its call back). Stream: `text` is the first line and Server::push
// sends the rest; what the client sends after it is ignored.
struct Answer {
    enum class Mode { Now, Later, Stream };
    std::string text;
    Mode mode = Mode::Now;
};

// The listening end. open() makes the directory (0700, owned by this user,
// not a link; an existing one with other owner or wider mode is refused),
// takes an exclusive lock beside the socket for the agent's lifetime (a
// second agent on the same socket fails with "another agent is already
// serving {socket}"), replaces a socket a dead agent left, binds it with mode
// 0600 and listens. The destructor removes the socket and the lock.
class Server {
public:
    // Answers one request text with one answer text (no newline in either).
    using Handler = std::function<std::string(std::string_view request)>;

    static Result<Server> open(const std::filesystem::path& socket, Limits limits = {});
    Server(Server&&) noexcept;
    Server& operator=(Server&&) noexcept;
    ~Server();

    // Waits up to `timeout` for activity, then accepts new connections (a
    // peer of another user is closed at once), reads requests, calls
    // `handler` for each complete line and queues its answer, writes what the
    // sockets take, and drops idle, oversized or closed connections. A
    // connection may send several requests, one after another. Never blocks
    // on one client.
    void serve(std::chrono::milliseconds timeout, const Handler& handler);
    using Dispatcher = std::function<Answer(ConnectionId connection, std::string_view request)>;
    // `wake`: descriptors of the caller's (a live session's wake_fd, a stop
    // signal) that end the wait as soon as one is readable; they are only
    // polled, never read. So one poll(2) covers the clients and whatever
    // else the caller waits for.
    void serve(std::chrono::milliseconds timeout, const Dispatcher& dispatcher, std::span<const int> wake = {});
    // The answer to a request answered Later; the connection then reads its
    // next request. False when the connection is gone (or was not waiting).
    bool reply(ConnectionId connection, std::string_view answer);
    // One more line on a Stream connection; `last`: the connection closes
    // once it is written. False when the connection is gone: a stream whose
    // reader left, fell more than max_stream_backlog behind, or was the
    // furthest behind when all streams together held max_total_backlog. A
    // dropped stream's buffers are given back to the system.
    bool push(ConnectionId connection, std::string_view line, bool last = false);
    // Bytes of stream lines not yet taken by their readers, all together.
    std::size_t backlog() const;
    // Open stream connections.
    std::size_t streams() const;
    const Limits& limits() const;
    // Whether the connection is still open (its client has not gone).
    bool connected(ConnectionId connection) const;
    // Takes no new connection from now on: those the kernel already queued
    // are accepted (so their requests are read and answered, never reset
    // unread) and the listener is closed, so a client connecting later is
    // refused at once ("no agent is listening"). The socket file stays
    // until the server is destroyed.
    void stop_accepting();
    // Open connections that may still send a request: neither waiting for
    // an answer nor reading a stream.
    std::size_t awaiting_requests() const;

    const std::filesystem::path& socket() const;
    std::size_t clients() const;

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The connecting end. connect() refuses a path that is not a socket, or is
// owned by another user, or grants group or other access (Cause::Invalid,
// saying which), and a listener running as another user (SO_PEERCRED).
// No socket or nobody listening: Cause::Refused.
class Client {
public:
    static Result<Client> connect(const std::filesystem::path& socket, std::chrono::milliseconds timeout,
                                  Limits limits = {});
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // Sends one request line and reads one answer line, both within `timeout`.
    // Failing before the whole line is written: Cause::Refused (the agent acts
    // on whole lines only). After it, the agent going away or the time running
    // out: Cause::Disconnected or Cause::Timeout; the request may have been
    // acted on.
    Result<std::string> call(std::string_view request, std::chrono::milliseconds timeout);
    // As call(), but when no answer came within `timeout` it sends `withdraw`
    // (one line) on the same connection and waits up to `settle` more for the
    // one answer, which then says what became of the request. No answer even
    // then: Cause::Timeout.
    Result<std::string> call(std::string_view request, std::chrono::milliseconds timeout, std::string_view withdraw,
                             std::chrono::milliseconds settle);
    // The next line the agent sends on its own (after a request it answered
    // with a stream), within `timeout`; `wake` (a stop signal's descriptor,
    // -1: none) turning readable ends the wait early, as a time-out.
    // Cause::Timeout leaves the connection usable; the agent going away is
    // Cause::Disconnected.
    Result<std::string> next(std::chrono::milliseconds timeout, int wake = -1);
    // The agent's process id, from the socket's peer credentials.
    pid_t peer_pid() const;

private:
    struct Impl;
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::agent
