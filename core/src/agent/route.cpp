// The route to the broker through the agent or directly (agent_route.h).
// The watcher sleeps in poll() on three descriptors: the stop signal, a kick
// written when the route changes, and inotify on the agent's socket
// directory. Only while an agent of this configuration is there but not up
// yet (connecting, or its stream down) does it look again every kFollowWait.
#include "quorvane/agent_route.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "quorvane/agent.h"
#include "quorvane/agent_broker.h"
#include "quorvane/agent_protocol.h"
#include "quorvane/debug.h"
#include "quorvane/stop.h"

namespace quorvane::agent {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kLookConnect{500};
constexpr milliseconds kLookAnswer{2'000};
// Without inotify (none left to this user), a look this often while direct.
constexpr milliseconds kLookWithoutInotify{2'000};
// After the socket appears, how many more looks a refused connect gets (the
// agent binds the socket, then listens).
constexpr int kLooksAfterChange = 4;

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// Events in the socket's directory, or in its parent until the directory
// exists. Not thread-safe: the watcher's own.
class DirectoryWatch {
public:
    explicit DirectoryWatch(const std::filesystem::path& socket)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), dir_(socket.parent_path()),
          name_(socket.filename().string()) {
        arm();
    }
    int fd() const { return fd_.get(); }
    bool ok() const { return fd_.get() >= 0 && (dir_watch_ >= 0 || parent_watch_ >= 0); }

    // Reads what happened; true when it may concern the socket (it, or its
    // directory, came or went).
    bool changed() {
        bool relevant = false;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string_view name = e->len ? std::string_view(e->name) : std::string_view();
                if (e->wd == dir_watch_) {
                    if (e->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                        dir_watch_ = -1;
                        relevant = true;
                    } else if (name == name_) {
                        relevant = true;
                    }
                } else if (e->wd == parent_watch_ && name == dir_.filename().string()) {
                    relevant = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        arm();
        return relevant;
    }

private:
    void arm() {
        if (fd_.get() < 0 || dir_watch_ >= 0) return;
        dir_watch_ = ::inotify_add_watch(fd_.get(), dir_.c_str(),
                                         IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ATTRIB |
                                             IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
        if (dir_watch_ >= 0) {
            if (parent_watch_ >= 0) ::inotify_rm_watch(fd_.get(), parent_watch_);
            parent_watch_ = -1;
        } else if (parent_watch_ < 0) {
            parent_watch_ = ::inotify_add_watch(fd_.get(), dir_.parent_path().c_str(),
                                                IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
        }
    }

    Descriptor fd_;
    std::filesystem::path dir_;
    std::string name_;
    int dir_watch_ = -1;
    int parent_watch_ = -1;
};

enum class Seen {
    Serving,  // this configuration, its stream up
    Soon,     // this configuration (or not known yet), not up yet
    Gone,     // nothing listens
    Other,    // another configuration, or not to be used
};

int poll_ms(Clock::duration left) {
    const auto ms = std::chrono::ceil<milliseconds>(left).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 0, INT_MAX));
}

void drain(int fd) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) > 0) {
    }
}

}  // namespace

struct Route::Shared {
    Shared(Config c, live::Connector d, Via first, pid_t first_pid)
        : config(std::move(c)), direct(std::move(d)),
          socket(socket_path()), via(first), pid(first_pid), kick(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

    void set_via(Via v) {
        if (via.exchange(v) == v || kick.get() < 0) return;
        const std::uint64_t one = 1;
        (void)!::write(kick.get(), &one, sizeof one);
    }

    // Asks the agent on the socket, if any, for this configuration's state:
    // the agent itself decides whether it serves it.
    Seen look() const {
        auto client = Client::connect(socket, kLookConnect);
        if (!client) return client.error().cause() == Error::Cause::Refused ? Seen::Gone : Seen::Other;
        // Who logs in is part of what the agent must serve (a keyed digest of
        // the user name, when the rest of the configuration matches).
        const auto ours = identity_for(*client, config, kLookAnswer);
        if (!ours) return Seen::Other;
        auto text = client->call(to_line(Json{{"op", "state"}, {"identity", identity_to_json(*ours)}}), kLookAnswer);
        if (!text) return Seen::Soon;  // busy: asked again
        const Json answer = Json::parse(*text, nullptr, false);
        if (!answer.is_object()) return Seen::Other;
        if (answer.value("ok", false) == true) {
            const auto link = answer.find("link");
            const bool up = link != answer.end() && link->is_object() && link->value("state", "") == "Connected";
            return up ? Seen::Serving : Seen::Soon;
        }
        return answer.value("code", "") == "not-ready" ? Seen::Soon : Seen::Other;
    }

    void watch() {
        constexpr auto kNever = Clock::time_point::max();
        DirectoryWatch directory(socket);
        if (!directory.ok()) log_always("[route] no inotify for the agent's socket; looking for an agent every 2 s");
        Clock::time_point next = kNever;  // the next look, while direct
        int looks_left = 0;               // after a change, for a refused connect
        bool was_direct = false;
        while (!stop.requested()) {
            const bool is_direct = via.load() == Via::Direct;
            if (is_direct && !was_direct) next = Clock::now();
            if (!is_direct) {
                next = kNever;
                serving = false;
            }
            was_direct = is_direct;
            int timeout = -1;
            if (next != kNever) timeout = poll_ms(next - Clock::now());
            else if (is_direct && !directory.ok()) timeout = static_cast<int>(kLookWithoutInotify.count());
            pollfd fds[3] = {{stop.fd(), POLLIN, 0}, {kick.get(), POLLIN, 0}, {directory.fd(), POLLIN, 0}};
            const int ready = ::poll(fds, 3, timeout);
            if (ready < 0 && errno != EINTR) return;
            if (stop.requested()) return;
            if (fds[1].revents & POLLIN) drain(kick.get());
            if ((fds[2].revents & POLLIN) && directory.changed() && via.load() == Via::Direct) {
                next = Clock::now();
                looks_left = kLooksAfterChange;
            }
            if (ready == 0 && next == kNever && !directory.ok()) next = Clock::now();
            if (next == kNever || Clock::now() < next || via.load() != Via::Direct) continue;
            const Seen seen = look();
            serving = seen == Seen::Serving;
            if (seen == Seen::Soon || (seen == Seen::Gone && looks_left-- > 0)) next = Clock::now() + kFollowWait;
            else next = kNever;
        }
    }

    const Config config;
    const live::Connector direct;
    const std::filesystem::path socket;
    std::atomic<Via> via;
    std::atomic<bool> serving{false};
    std::atomic<pid_t> pid;
    // A direct connection was made and no move to the agent asked since.
    std::atomic<bool> keep_direct{false};
    StopSignal stop;
    Descriptor kick;  // written when `via` changes
};

Route::Route(Config config, live::Connector direct, Via first, pid_t first_pid)
    : shared_(std::make_shared<Shared>(std::move(config), std::move(direct), first, first_pid)) {
    watcher_ = std::thread([shared = shared_] { shared->watch(); });
}

Route::~Route() {
    shared_->stop.request();
    if (watcher_.joinable()) watcher_.join();
}

live::Connector Route::connector() {
    return [s = shared_]() -> Result<BrokerSession> {
        const auto connect_direct = [&s]() -> Result<BrokerSession> {
            s->set_via(Via::Direct);
            auto session = s->direct();
            if (session) s->keep_direct = true;
            return session;
        };
        if (s->keep_direct.load()) return connect_direct();
        auto attached = attach(s->config);
        if (attached) {
            s->pid = attached->pid;
            s->set_via(Via::Agent);
            return std::move(attached->session);
        }
        if (attached.error().why == AttachFailure::Why::StreamDown) {
            s->set_via(Via::AgentDown);
            return fail(Error::io(attached.error().message).with_cause(Error::Cause::Disconnected));
        }
        return connect_direct();
    };
}

void Route::keep_direct() { shared_->keep_direct = true; }

void Route::move_to_agent() { shared_->keep_direct = false; }

std::optional<std::chrono::milliseconds> Route::retry_soon() const {
    if (shared_->via.load() == Via::Direct) return std::nullopt;
    return kFollowWait;
}

RouteState Route::state() const {
    const Via via = shared_->via.load();
    return RouteState{via, via == Via::Direct && shared_->serving.load(), shared_->pid.load()};
}

}  // namespace quorvane::agent
