// An unbounded multi-producer, single-consumer channel. The receiver sees
// "disconnected" once every sender is gone and the queue is empty; a send
// fails once the receiver is gone. Senders may be copied freely and used from
// any thread; the receiver belongs to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quorvane {

enum class RecvStatus { Ok, Empty, Timeout, Disconnected };

template <typename T>
struct Received {
    RecvStatus status;
    std::optional<T> value;  // set exactly when status == Ok
};

namespace detail {
template <typename T>
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<T> queue;        // guarded by mutex
    std::size_t senders = 0;    // guarded by mutex
    bool receiver_alive = true; // guarded by mutex
};
}  // namespace detail

template <typename T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {
        std::lock_guard g(core_->mutex);
        ++core_->senders;
    }
    Sender(const Sender& other) : Sender(other.core_) {}
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(const Sender&) = delete;
    Sender& operator=(Sender&&) = delete;
    ~Sender() {
        if (!core_) return;
        std::lock_guard g(core_->mutex);
        if (--core_->senders == 0) core_->ready.notify_all();
    }

    // Queues `value`; false (value dropped) when the receiver is gone.
    bool send(T value) {
        {
            std::lock_guard g(core_->mutex);
            if (!core_->receiver_alive) return false;
            core_->queue.push_back(std::move(value));
        }
        core_->ready.notify_one();
        return true;
    }

private:
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        close();
        core_ = std::move(other.core_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // Ok with a value, Empty when nothing is queued, Disconnected when nothing
    // is queued and no sender is left.
    Received<T> try_recv() {
        std::lock_guard g(core_->mutex);
        return take_locked(RecvStatus::Empty);
    }

    // Waits up to `timeout`: Ok, Timeout or Disconnected.
    Received<T> recv_timeout(std::chrono::steady_clock::duration timeout) {
        std::unique_lock g(core_->mutex);
        core_->ready.wait_for(g, timeout, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return take_locked(RecvStatus::Timeout);
    }

    // Waits without limit: Ok or Disconnected.
    Received<T> recv() {
        std::unique_lock g(core_->mutex);
        core_->ready.wait(g, [&] { return !core_->queue.empty() || core_->senders == 0; });
        return take_locked(RecvStatus::Disconnected);
    }

private:
    Received<T> take_locked(RecvStatus when_empty) {
        if (!core_->queue.empty()) {
            Received<T> r{RecvStatus::Ok, std::move(core_->queue.front())};
            core_->queue.pop_front();
            return r;
        }
        return {core_->senders == 0 ? RecvStatus::Disconnected : when_empty, std::nullopt};
    }

    void close() {
        if (!core_) return;
        std::lock_guard g(core_->mutex);
        core_->receiver_alive = false;
        core_->queue.clear();
    }

    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quorvane
