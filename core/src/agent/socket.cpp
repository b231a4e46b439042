// The agent's Unix-socket transport (quorvane/agent.h).
//
// What keeps other users out: the directory is made 0700 and an existing one
// is used only if it is a real directory of ours closed to everyone else (it
// is never chmod'ed here); the socket is bound under umask 077 and checked to
// be 0600; both ends read the peer's uid with SO_PEERCRED and drop a foreign
// peer before a byte is read or written. The server runs on one thread with
// non-blocking sockets and poll(2): a slow, silent or oversized client costs
// at most `idle` and a bounded buffer, and never stalls the others.
#include "quorvane/agent.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quorvane::agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kBacklog = 64;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::string_view kTooLarge = R"({"ok":false,"error":"request too large"})";
constexpr std::string_view kHandlerFailed = R"({"ok":false,"error":"internal error"})";
// Said to a connection beyond the limit before it is closed, so that its
// client knows nothing was taken (a bare close would leave that unknown).
constexpr std::string_view kBusy =
    "{\"ok\":false,\"code\":\"busy\",\"error\":\"the agent serves too many connections\"}\n";
// The answer to a request for a stream beyond max_streams (in place of the
// dispatcher's), before the connection is closed.
constexpr std::string_view kTooManyStreams =
    R"({"ok":false,"code":"busy","error":"the agent has as many front ends attached as it takes"})";
// A buffer this large that has emptied is given back, not kept for reuse.
constexpr std::size_t kShrinkAt = 1024 * 1024;
// A stream's written bytes are dropped from its buffer once they are at least
// this many and at least half of it: a reader that keeps up only in part must
// not grow the buffer without end.
constexpr std::size_t kCompactAt = 64 * 1024;

// An owned file descriptor, closed exactly once.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

std::string os_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

Error os_error(std::string_view what, const std::filesystem::path& path, int err) {
    return Error::io(fmt::format("{} {}: {}", what, path.string(), os_text(err)));
}

Error invalid(std::string message) { return Error::io(std::move(message)).with_cause(Error::Cause::Invalid); }

std::string mode_text(mode_t mode) { return fmt::format("{:04o}", mode & 07777); }

std::filesystem::path directory_of(const std::filesystem::path& socket) {
    return socket.has_parent_path() ? socket.parent_path() : std::filesystem::path(".");
}

// The address for `path`; sun_path must hold it and its terminating NUL.
Result<sockaddr_un> unix_address(const std::filesystem::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string& text = path.native();
    if (text.empty()) return fail(invalid("the agent's socket path is empty"));
    if (text.size() >= sizeof addr.sun_path)
        return fail(invalid(fmt::format("{} is too long for a socket path (at most {} bytes)", text,
                                        sizeof addr.sun_path - 1)));
    std::memcpy(addr.sun_path, text.data(), text.size());
    return addr;
}

const sockaddr* as_sockaddr(const sockaddr_un& addr) { return reinterpret_cast<const sockaddr*>(&addr); }

std::optional<ucred> peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return std::nullopt;
    return cred;
}

int poll_ms(Clock::duration left) {
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

// The agent's directory: made 0700 when missing (its parent must exist). An
// existing one must be a real directory, ours and closed to group and others;
// anything else is refused and left as it is, since widening or narrowing
// someone's directory behind their back is not this program's call.
Result<void> make_private_directory(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return fail(os_error("cannot create the agent's directory", dir, errno));
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return fail(os_error("cannot inspect", dir, errno));
    const std::string name = dir.string();
    if (S_ISLNK(st.st_mode)) return fail(invalid(fmt::format("{} is a symbolic link, not a directory", name)));
    if (!S_ISDIR(st.st_mode)) return fail(invalid(fmt::format("{} is not a directory", name)));
    if (st.st_uid != ::geteuid())
        return fail(invalid(fmt::format("{} is owned by another user (uid {})", name, st.st_uid)));
    if ((st.st_mode & 077) != 0)
        return fail(invalid(fmt::format("{} is accessible by other users (mode {}); it is not changed here: "
                                        "make it private (chmod 700 {}) or remove it",
                                        name, mode_text(st.st_mode), name)));
    return {};
}

// Takes "{socket}.lock" with flock for the agent's lifetime. The holder
// removes the file when it stops, so a starter may lock a file that was just
// unlinked: only a lock on the file still at the path counts, else it retries
// on the new one. That keeps one agent per socket without leaving files behind.
Result<Fd> take_lock(const std::filesystem::path& lock_path, const std::filesystem::path& socket) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        Fd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd) return fail(os_error("cannot open the lock", lock_path, errno));
        struct stat held{};
        if (::fstat(fd.get(), &held) != 0) return fail(os_error("cannot inspect", lock_path, errno));
        if (!S_ISREG(held.st_mode) || held.st_uid != ::geteuid())
            return fail(invalid(fmt::format("{} is not a regular file of this user", lock_path.string())));
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK)
                return fail(Error::io(fmt::format("another agent is already serving {}", socket.string())));
            return fail(os_error("cannot lock", lock_path, errno));
        }
        struct stat at_path{};
        if (::lstat(lock_path.c_str(), &at_path) == 0 && at_path.st_dev == held.st_dev &&
            at_path.st_ino == held.st_ino)
            return fd;
    }
    return fail(Error::io(fmt::format("cannot take the lock {}: it keeps being replaced", lock_path.string())));
}

// One front end's connection. `since` is when it connected, or when its
// output last became pending or fully written; `idle` after it the
// connection is dropped, whether it sent nothing complete or read nothing.
struct Connection {
    Fd fd;
    ConnectionId id = 0;
    std::string in;
    std::string out;
    std::size_t sent = 0;
    Clock::time_point since;
    bool closing = false;  // reads no more; closed once `out` is written
    bool waiting = false;  // its answer comes later (Server::reply)
    bool stream = false;   // lines are pushed to it (Server::push)
    std::size_t counted = 0;  // its share of the server's stream backlog
};

// Writes what the socket takes now. False: the connection is broken.
bool flush(Connection& c) {
    while (c.sent < c.out.size()) {
        const ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.sent += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (c.sent >= kCompactAt && c.sent * 2 >= c.out.size()) {
                c.out.erase(0, c.sent);
                c.sent = 0;
            }
            return true;
        } else {
            return false;
        }
    }
    c.out.clear();
    c.sent = 0;
    c.since = Clock::now();
    return true;
}

// Reads what is there. False: end of stream or a broken connection.
bool receive(Connection& c) {
    const std::size_t old = c.in.size();
    c.in.resize(old + kChunk);
    ssize_t n;
    do {
        n = ::recv(c.fd.get(), c.in.data() + old, kChunk, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    c.in.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
}

void queue(Connection& c, std::string_view answer) {
    if (c.out.empty()) c.since = Clock::now();
    c.out.append(answer);
    c.out.push_back('\n');
}

bool one_line(std::string_view text) { return text.find('\n') == std::string_view::npos; }

// The dispatcher's answer; one that throws or breaks the one-line framing
// gets the client an error answer instead of a torn stream or a dead agent.
Answer answer_for(const Server::Dispatcher& dispatcher, ConnectionId id, std::string_view request) {
    try {
        Answer answer = dispatcher(id, request);
        if (answer.mode == Answer::Mode::Later || one_line(answer.text)) return answer;
    } catch (...) {
    }
    return Answer{std::string(kHandlerFailed)};
}

std::size_t pending(const Connection& c) { return c.out.size() - c.sent; }

// Answers complete requests one at a time, each written (or waiting for the
// socket) before the next is read: answers keep the requests' order and a
// client that does not read stops being read. A request answered with a
// stream beyond `streams_left` is refused and closed. False: close the
// connection.
bool answer_requests(Connection& c, const Server::Dispatcher& dispatcher, std::size_t max_request,
                     std::size_t& streams_left) {
    // A line from a connection waiting for its answer (a caller taking its
    // call back) goes to the dispatcher too; an answer it gives at once is
    // the awaited answer.
    while (c.waiting) {
        const std::size_t nl = c.in.find('\n');
        if (nl == std::string::npos ? c.in.size() > max_request : nl > max_request) return false;
        if (nl == std::string::npos) break;
        Answer answer = answer_for(dispatcher, c.id, std::string_view(c.in).substr(0, nl));
        c.in.erase(0, nl + 1);
        if (answer.mode != Answer::Mode::Now) continue;
        c.waiting = false;
        queue(c, answer.text);
        if (!flush(c)) return false;
    }
    while (c.out.empty() && !c.closing && !c.waiting && !c.stream) {
        const std::size_t nl = c.in.find('\n');
        if (nl == std::string::npos ? c.in.size() > max_request : nl > max_request) {
            c.in.clear();
            c.closing = true;
            queue(c, kTooLarge);
        } else if (nl == std::string::npos) {
            break;
        } else {
            Answer answer = answer_for(dispatcher, c.id, std::string_view(c.in).substr(0, nl));
            c.in.erase(0, nl + 1);
            if (answer.mode == Answer::Mode::Later) {
                c.waiting = true;
                break;
            }
            if (answer.mode == Answer::Mode::Stream && streams_left == 0) {
                answer = Answer{std::string(kTooManyStreams)};
                c.closing = true;
            } else if (answer.mode == Answer::Mode::Stream) {
                c.stream = true;
                c.in.clear();
                --streams_left;
            }
            queue(c, answer.text);
        }
        if (!flush(c)) return false;
    }
    if (c.stream) c.in.clear();  // a stream's reader has nothing more to say
    return !(c.closing && c.out.empty());
}

// Polls until `events` (or hang-up or error) on `fd`, or the deadline.
// `wake` (-1: none) readable ends the wait early, as a time-out.
Result<void> wait_for(int fd, short events, Clock::time_point deadline, std::string_view what, int wake = -1) {
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero())
            return fail(Error::io(fmt::format("{} in time", what)).with_cause(Error::Cause::Timeout));
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        const int n = ::poll(p, 2, poll_ms(left));
        if (n > 0 && p[0].revents != 0) return {};
        if (n > 0) return fail(Error::io(fmt::format("{}: woken", what)).with_cause(Error::Cause::Timeout));
        if (n < 0 && errno != EINTR)
            return fail(Error::io(fmt::format("cannot wait for the agent: {}", os_text(errno)))
                            .with_cause(Error::Cause::Disconnected));
    }
}

Error disconnected(std::string message) { return Error::io(std::move(message)).with_cause(Error::Cause::Disconnected); }
// The request did not reach the agent whole: nothing can have been acted on.
Error not_taken(std::string_view why) {
    return Error::io(fmt::format("{}; nothing was handed over", why)).with_cause(Error::Cause::Refused);
}

// The client's view before connecting: the directory must be ours and not
// writable by others (nobody else can put a socket there), the socket ours
// and closed to others. A missing one means there is no agent.
Result<void> check_socket_path(const std::filesystem::path& socket) {
    const auto dir = directory_of(socket);
    const std::string dir_name = dir.string();
    const std::string name = socket.string();
    const auto refused = [&](const std::string& what) {
        return Error::io(fmt::format("no agent is running: {} does not exist", what))
            .with_cause(Error::Cause::Refused);
    };
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0)
        return fail(errno == ENOENT ? refused(dir_name) : os_error("cannot inspect", dir, errno));
    if (S_ISLNK(st.st_mode)) return fail(invalid(fmt::format("{} is a symbolic link, not a directory", dir_name)));
    if (!S_ISDIR(st.st_mode)) return fail(invalid(fmt::format("{} is not a directory", dir_name)));
    if (st.st_uid != ::geteuid())
        return fail(invalid(fmt::format("{} is owned by another user (uid {})", dir_name, st.st_uid)));
    if ((st.st_mode & 022) != 0)
        return fail(invalid(
            fmt::format("{} is writable by other users (mode {})", dir_name, mode_text(st.st_mode))));

    if (::lstat(socket.c_str(), &st) != 0)
        return fail(errno == ENOENT ? refused(name) : os_error("cannot inspect", socket, errno));
    if (!S_ISSOCK(st.st_mode)) return fail(invalid(fmt::format("{} is not a socket", name)));
    if (st.st_uid != ::geteuid())
        return fail(invalid(fmt::format("{} is owned by another user (uid {})", name, st.st_uid)));
    if ((st.st_mode & 077) != 0)
        return fail(invalid(
            fmt::format("{} is accessible by other users (mode {})", name, mode_text(st.st_mode))));
    return {};
}

}  // namespace

std::filesystem::path socket_path(const char* runtime_dir, uid_t uid) {
    if (runtime_dir != nullptr && runtime_dir[0] == '/')
        return std::filesystem::path(runtime_dir) / "quorvane" / "agent.sock";
    return std::filesystem::path(fmt::format("/tmp/quorvane-{}", uid)) / "agent.sock";
}

std::filesystem::path socket_path() { return socket_path(std::getenv("XDG_RUNTIME_DIR"), ::geteuid()); }

// ---------------------------------------------------------------- Server

struct Server::Impl {
    std::filesystem::path socket;
    std::filesystem::path lock_path;
    Limits limits;
    Fd lock;
    Fd listener;
    bool bound = false;  // the file at `socket` is ours to remove
    std::vector<Connection> connections;
    std::atomic<std::size_t> count{0};  // connections.size(), readable from any thread
    ConnectionId next_id = 1;
    std::size_t backlog = 0;   // pending() of every open stream, together
    std::size_t released = 0;  // buffer bytes freed since the heap was last trimmed

    // Brings `backlog` up to date with `c` after a change: an open
    // stream's pending bytes count, a closed one's no longer.
    void recount(Connection& c) {
        const std::size_t now_pending = c.fd && c.stream ? pending(c) : 0;
        backlog = backlog - c.counted + now_pending;
        c.counted = now_pending;
    }

    // Drops the streams furthest behind until `more` bytes fit under the
    // total; false when `c` itself is the one to go (left to the caller).
    bool make_room(const Connection& c, std::size_t more) {
        while (backlog + more > limits.max_total_backlog) {
            Connection* furthest = nullptr;
            for (Connection& other : connections)
                if (other.fd && other.stream && (!furthest || pending(other) > pending(*furthest))) furthest = &other;
            if (furthest == nullptr) return true;
            if (furthest == &c) return false;
            furthest->fd.reset();
            recount(*furthest);
        }
        return true;
    }

    // Gives back the buffers of closed connections and the large ones that
    // emptied; the heap is trimmed once a megabyte or more was freed, so a
    // burst of stalled readers does not keep the agent large.
    void release_memory() {
        // Only large buffers count towards a trim: small ones the allocator
        // reuses for the next client anyway.
        const auto give_back = [&](std::string& buffer) {
            if (buffer.capacity() >= kShrinkAt) released += buffer.capacity();
            std::string().swap(buffer);
        };
        for (Connection& c : connections) {
            if (!c.fd) {
                give_back(c.out);
                give_back(c.in);
                continue;
            }
            if (c.out.empty() && c.out.capacity() >= kShrinkAt) give_back(c.out);
            if (c.in.empty() && c.in.capacity() >= kShrinkAt) give_back(c.in);
        }
        if (released >= kShrinkAt) {
            ::malloc_trim(0);
            released = 0;
        }
    }

    Connection* find(ConnectionId id) {
        for (Connection& c : connections)
            if (c.id == id && c.fd) return &c;
        return nullptr;
    }

    // Everything is removed while the lock is still held, so an agent that
    // starts now never has its own socket or lock file removed by this one.
    ~Impl() {
        if (bound) ::unlink(socket.c_str());
        listener.reset();
        connections.clear();
        if (lock) ::unlink(lock_path.c_str());
        lock.reset();
    }

    void accept_new() {
        // Bounded per round; the rest wait in the backlog for the next one.
        for (int i = 0; i < kBacklog; ++i) {
            Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
            if (!fd) return;
            const auto cred = peer_credentials(fd.get());
            // Another user's peer (or one of unknown identity) is closed untouched.
            if (!cred || cred->uid != ::geteuid()) continue;
            if (connections.size() >= limits.max_clients) {
                // A fresh socket's buffer takes the line whole or not at all.
                (void)::send(fd.get(), kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                continue;
            }
            Connection c;
            c.fd = std::move(fd);
            c.id = next_id++;
            c.since = Clock::now();
            connections.push_back(std::move(c));
        }
    }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::Server(Server&&) noexcept = default;
Server& Server::operator=(Server&&) noexcept = default;
Server::~Server() = default;

Result<Server> Server::open(const std::filesystem::path& socket, Limits limits) {
    const auto addr = unix_address(socket);
    if (!addr) return fail(addr.error());
    if (auto made = make_private_directory(directory_of(socket)); !made) return fail(made.error());
    auto lock_path = socket;
    lock_path += ".lock";
    auto lock = take_lock(lock_path, socket);
    if (!lock) return fail(lock.error());

    // From here on the Impl's destructor undoes what was made if a step fails.
    auto impl = std::make_unique<Impl>();
    impl->socket = socket;
    impl->lock_path = lock_path;
    impl->limits = limits;
    impl->lock = std::move(*lock);

    // With the lock held, a socket at the path is a dead agent's.
    struct stat st{};
    if (::lstat(socket.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            return fail(invalid(fmt::format("{} exists and is not a socket; it is left in place", socket.string())));
        if (::unlink(socket.c_str()) != 0) return fail(os_error("cannot remove the old socket", socket, errno));
    } else if (errno != ENOENT) {
        return fail(os_error("cannot inspect", socket, errno));
    }

    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) return fail(Error::io(fmt::format("cannot create a socket: {}", os_text(errno))));
    // The socket file takes its mode from the umask at bind (fchmod does not
    // reach it), so it is born 0600. The umask is process-wide: it is only
    // narrowed, for the length of the call.
    const mode_t old_umask = ::umask(077);
    const int bound = ::bind(listener.get(), as_sockaddr(*addr), sizeof(sockaddr_un));
    const int bind_errno = errno;
    ::umask(old_umask);
    if (bound != 0) return fail(os_error("cannot bind", socket, bind_errno));
    impl->bound = true;
    if (::chmod(socket.c_str(), 0600) != 0) return fail(os_error("cannot set the mode of", socket, errno));
    if (::lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid() ||
        (st.st_mode & 077) != 0)
        return fail(invalid(fmt::format("{} is not a private socket after binding it", socket.string())));
    if (::listen(listener.get(), kBacklog) != 0) return fail(os_error("cannot listen on", socket, errno));
    impl->listener = std::move(listener);
    return Server(std::move(impl));
}

void Server::serve(milliseconds timeout, const Handler& handler) {
    serve(timeout, [&handler](ConnectionId, std::string_view request) { return Answer{handler(request)}; });
}

namespace {
// Only a connection that owes the server a request can be idle: one waiting
// for its answer or reading a stream is not.
bool can_idle(const Connection& c) { return !c.waiting && !c.stream; }

// What a connection is polled for. A request/answer connection either has
// output pending or reads, never both and never neither; one waiting for its
// answer reads (its caller may take the call back, or leave); a stream reads
// (to see its reader leave) and writes.
short poll_events(const Connection& c) {
    if (c.waiting) return POLLIN;
    if (c.stream) return static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT));
    return static_cast<short>(c.out.empty() ? POLLIN : POLLOUT);
}
}  // namespace

bool Server::reply(ConnectionId id, std::string_view answer) {
    Connection* c = impl_->find(id);
    if (c == nullptr || !c->waiting) return false;
    c->waiting = false;
    queue(*c, one_line(answer) ? answer : kHandlerFailed);
    if (!flush(*c)) c->fd.reset();
    return static_cast<bool>(c->fd);
}

void Server::stop_accepting() {
    Impl& s = *impl_;
    if (!s.listener) return;
    // The queue holds at most the listen backlog and what arrives meanwhile;
    // bounded so a flood of connects cannot hold the stop.
    for (int round = 0; round < 4; ++round) s.accept_new();
    s.listener.reset();
    s.count.store(s.connections.size());
}

std::size_t Server::awaiting_requests() const {
    return static_cast<std::size_t>(std::count_if(impl_->connections.begin(), impl_->connections.end(),
                                                  [](const Connection& c) { return c.fd && can_idle(c); }));
}

bool Server::connected(ConnectionId id) const {
    return std::any_of(impl_->connections.begin(), impl_->connections.end(),
                       [&](const Connection& c) { return c.id == id && c.fd; });
}

bool Server::push(ConnectionId id, std::string_view line, bool last) {
    Impl& s = *impl_;
    Connection* c = s.find(id);
    if (c == nullptr || !c->stream || c->closing) return false;
    if (!one_line(line) || pending(*c) + line.size() > s.limits.max_stream_backlog ||
        !s.make_room(*c, line.size() + 1)) {
        c->fd.reset();
    } else {
        // With lines already waiting for the socket, POLLOUT says when to
        // write: one more try now would only fail again.
        const bool waiting = pending(*c) > 0;
        queue(*c, line);
        c->closing = last;
        if (!waiting && !flush(*c)) c->fd.reset();
    }
    s.recount(*c);
    return static_cast<bool>(c->fd);
}

std::size_t Server::backlog() const { return impl_->backlog; }

std::size_t Server::streams() const {
    return static_cast<std::size_t>(std::count_if(impl_->connections.begin(), impl_->connections.end(),
                                                  [](const Connection& c) { return c.fd && c.stream; }));
}

const Limits& Server::limits() const { return impl_->limits; }

void Server::serve(milliseconds timeout, const Dispatcher& handler, std::span<const int> wake) {
    Impl& s = *impl_;
    const milliseconds idle = s.limits.idle;

    // Wake no later than the first idle deadline, so drops happen on time.
    auto now = Clock::now();
    int wait = poll_ms(timeout);
    for (const Connection& c : s.connections)
        if (can_idle(c)) wait = std::min(wait, poll_ms(c.since + idle - now));

    std::vector<pollfd> fds;
    fds.reserve(1 + s.connections.size() + wake.size());
    fds.push_back(pollfd{s.listener.get(), POLLIN, 0});
    for (const Connection& c : s.connections) fds.push_back(pollfd{c.fd.get(), poll_events(c), 0});
    for (const int fd : wake) fds.push_back(pollfd{fd, POLLIN, 0});  // a negative one is skipped by poll(2)
    if (::poll(fds.data(), fds.size(), wait) < 0)
        for (pollfd& p : fds) p.revents = 0;  // EINTR and the like: this round only checks the clocks

    std::size_t streams = 0;
    for (const Connection& c : s.connections) streams += c.fd && c.stream ? 1 : 0;
    std::size_t streams_left = s.limits.max_streams > streams ? s.limits.max_streams - streams : 0;
    for (std::size_t i = 0; i < s.connections.size(); ++i) {
        Connection& c = s.connections[i];
        const short revents = fds[i + 1].revents;
        bool keep = (revents & POLLNVAL) == 0;
        try {
            if (keep && c.waiting) {
                if ((revents & (POLLIN | POLLERR | POLLHUP)) != 0) keep = receive(c);
            } else if (keep && c.stream) {
                if ((revents & POLLIN) != 0) keep = receive(c);
                if (keep && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) keep = flush(c);
            } else if (keep && !c.out.empty() && (revents & (POLLOUT | POLLERR | POLLHUP)) != 0) keep = flush(c);
            else if (keep && c.out.empty() && (revents & (POLLIN | POLLERR | POLLHUP)) != 0) keep = receive(c);
            if (keep) keep = answer_requests(c, handler, s.limits.max_request_bytes, streams_left);
        } catch (...) {  // out of memory for this client's buffers: drop it, keep serving
            keep = false;
        }
        if (!keep) c.fd.reset();
        s.recount(c);
    }
    if ((fds[0].revents & POLLIN) != 0) {
        try {
            s.accept_new();
        } catch (...) {  // no room for another connection: it was closed with its Fd
        }
    }

    now = Clock::now();
    for (Connection& c : s.connections)
        if (can_idle(c) && now - c.since >= idle) c.fd.reset();
    s.release_memory();
    std::erase_if(s.connections, [](const Connection& c) { return !c.fd; });
    s.count.store(s.connections.size());
}

const std::filesystem::path& Server::socket() const { return impl_->socket; }

std::size_t Server::clients() const { return impl_->count.load(); }

// ---------------------------------------------------------------- Client

struct Client::Impl {
    Fd fd;  // reset once the stream may be out of step with its requests
    Limits limits;
    pid_t pid = 0;
    std::string in;

    Result<std::string> exchange(std::string_view request, Clock::time_point deadline) {
        if (auto sent = send_line(request, deadline); !sent) return fail(sent.error());
        return receive_line(deadline);
    }

    // Writes `request` and its newline. A failure means the agent has not
    // got the whole line: not_taken.
    Result<void> send_line(std::string_view request, Clock::time_point deadline) {
        std::string line;
        line.reserve(request.size() + 1);
        line.append(request);
        line.push_back('\n');
        // The agent acts on whole lines only: a failure before the newline is
        // written is not_taken.
        for (std::size_t sent = 0; sent < line.size();) {
            const ssize_t n = ::send(fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (auto ready = wait_for(fd.get(), POLLOUT, deadline, "the agent did not take the request"); !ready)
                    return fail(not_taken(ready.error().message()));
            } else {
                return fail(not_taken(fmt::format("the connection to the agent broke: {}", os_text(errno))));
            }
        }
        return {};
    }

    // The next whole line, without its newline.
    Result<std::string> receive_line(Clock::time_point deadline, int wake = -1) {
        std::size_t scanned = 0;
        for (;;) {
            const std::size_t nl = in.find('\n', scanned);
            if (nl != std::string::npos || in.size() > limits.max_answer_bytes) {
                if (nl == std::string::npos || nl > limits.max_answer_bytes)
                    return fail(Error::io(fmt::format("the agent's answer exceeds {} bytes", limits.max_answer_bytes)));
                std::string answer = in.substr(0, nl);
                in.erase(0, nl + 1);
                return answer;
            }
            scanned = in.size();
            const std::size_t old = in.size();
            in.resize(old + kChunk);
            const ssize_t n = ::recv(fd.get(), in.data() + old, kChunk, 0);
            const int err = errno;
            in.resize(old + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            if (n > 0) continue;
            if (n == 0) return fail(disconnected("the agent closed the connection"));
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK)
                return fail(disconnected(fmt::format("the connection to the agent broke: {}", os_text(err))));
            if (auto ready = wait_for(fd.get(), POLLIN, deadline, "no answer from the agent", wake); !ready)
                return fail(ready.error());
        }
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

Result<Client> Client::connect(const std::filesystem::path& socket, milliseconds timeout, Limits limits) {
    const auto deadline = Clock::now() + timeout;
    const auto addr = unix_address(socket);
    if (!addr) return fail(addr.error());
    if (auto safe = check_socket_path(socket); !safe) return fail(safe.error());

    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(Error::io(fmt::format("cannot create a socket: {}", os_text(errno))));
    // A non-blocking Unix connect either completes or fails at once; EAGAIN
    // means the agent's backlog is full, so it is retried until the deadline.
    while (::connect(fd.get(), as_sockaddr(*addr), sizeof(sockaddr_un)) != 0) {
        const int err = errno;
        if (err == EINTR) continue;
        if (err == ECONNREFUSED || err == ENOENT)
            return fail(Error::io(fmt::format("no agent is listening on {}", socket.string()))
                            .with_cause(Error::Cause::Refused));
        if (err != EAGAIN) return fail(os_error("cannot connect to", socket, err));
        if (Clock::now() >= deadline)
            return fail(Error::io(fmt::format("the agent on {} accepts no connection", socket.string()))
                            .with_cause(Error::Cause::Timeout));
        std::this_thread::sleep_for(milliseconds(5));
    }
    const auto cred = peer_credentials(fd.get());
    if (!cred) return fail(os_error("cannot read the peer of", socket, errno));
    if (cred->uid != ::geteuid())
        return fail(invalid(fmt::format("the agent on {} runs as another user (uid {})", socket.string(), cred->uid)));

    auto impl = std::make_unique<Impl>();
    impl->fd = std::move(fd);
    impl->limits = limits;
    impl->pid = cred->pid;
    return Client(std::move(impl));
}

Result<std::string> Client::call(std::string_view request, milliseconds timeout) {
    Impl& c = *impl_;
    if (request.find('\n') != std::string_view::npos) return fail(invalid("a request to the agent must be one line"));
    if (!c.fd) return fail(disconnected("the connection to the agent was dropped after an earlier failure"));
    auto answer = c.exchange(request, Clock::now() + timeout);
    // After any failure a late answer may still arrive and would be taken for
    // the next request's: the connection is not used again.
    if (!answer) {
        c.fd.reset();
        c.in.clear();
    }
    return answer;
}

Result<std::string> Client::call(std::string_view request, milliseconds timeout, std::string_view withdraw,
                                 milliseconds settle) {
    Impl& c = *impl_;
    if (request.find('\n') != std::string_view::npos || withdraw.find('\n') != std::string_view::npos)
        return fail(invalid("a request to the agent must be one line"));
    if (!c.fd) return fail(disconnected("the connection to the agent was dropped after an earlier failure"));
    auto answer = c.exchange(request, Clock::now() + timeout);
    if (!answer && answer.error().cause() == Error::Cause::Timeout) {
        // The request was taken: only the agent can say now whether it was
        // acted on. A withdrawal that cannot be written leaves it unknown.
        const auto until = Clock::now() + settle;
        if (c.send_line(withdraw, until)) {
            if (auto settled = c.receive_line(until)) answer = std::move(settled);
            else if (settled.error().cause() != Error::Cause::Timeout) answer = std::move(settled);
        }
    }
    if (!answer) {
        c.fd.reset();
        c.in.clear();
    }
    return answer;
}

Result<std::string> Client::next(milliseconds timeout, int wake) {
    Impl& c = *impl_;
    if (!c.fd) return fail(disconnected("the connection to the agent was dropped after an earlier failure"));
    auto line = c.receive_line(Clock::now() + timeout, wake);
    if (!line && line.error().cause() != Error::Cause::Timeout) {
        c.fd.reset();
        c.in.clear();
    }
    return line;
}

pid_t Client::peer_pid() const { return impl_->pid; }

}  // namespace quorvane::agent
