#pragma once

// A first-in-first-out queue between producers on one side and one consumer
// thread, bounded by the bytes its items hold: each item is queued with what
// it costs (its texts, samples and maps, and its slot), and an item goes in
// only while the queued ones hold less than the limit, so the queue never holds
// more than the limit and one item. A producer chooses how to meet a full
// queue: try_send refuses the item, send waits for room. A queue made with
// kNoLimit is never full: its owner bounds what it sends by other means.
//
// Each end knows whether the other is still there: the consumer sees the queue
// closed once the sender is gone and every item has been taken; sends fail
// once the receiver is gone (a waiting one at once).
//
// What must never be refused for room goes in with force_send, which keeps
// the queue bounded by letting the queued items absorb it while they hold the
// limit. A consumer that must also hear a descriptor (a signal's) or its
// owner's wake() waits with recv_or_ready.

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace ipc {

// Nothing queued (yet).
struct QueueEmpty {};
// The sender is gone and nothing is left.
struct QueueClosed {};

template <class T>
using Received = std::variant<T, QueueEmpty, QueueClosed>;

// The limit of a queue that never refuses an item for want of room.
inline constexpr std::size_t kNoLimit = std::numeric_limits<std::size_t>::max();

// What a non-waiting send did with its item.
enum class Offer {
    Queued,
    Full,    // the queued items hold the limit or more: the item is dropped
    Closed,  // the receiver is gone: the item is dropped
};

// What a queued item answers when force_send offers it a newer item.
struct Absorb {
    enum class Answer {
        Absorbed,     // it took the newer item in; that one is not queued
        LookFurther,  // offer the newer item to the one queued before
        Append,       // stop: the newer item is queued behind every other
    };
    Answer answer = Answer::Append;
    // Absorbed: the bytes the queued item counts for now; none: as before.
    std::optional<std::size_t> bytes;

    static Absorb absorbed(std::optional<std::size_t> bytes = std::nullopt) {
        return {Answer::Absorbed, bytes};
    }
    static Absorb look_further() { return {Answer::LookFurther, std::nullopt}; }
    static Absorb append() { return {Answer::Append, std::nullopt}; }
};

// What force_send did with its item.
enum class Forced {
    Queued,
    Absorbed,  // a queued item took it in
    Closed,    // the receiver is gone: the item is dropped
};

namespace bounded_detail {

template <class T>
struct Entry {
    T item;
    std::size_t bytes;
};

template <class T>
struct State {
    explicit State(std::size_t limit) : limit(limit) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        if (ready_fd >= 0) ::close(ready_fd);
    }

    bool has_room() const { return limit == kNoLimit || queued_bytes < limit; }

    // Makes a waiting recv_or_ready look again (under the lock).
    void signal_ready_locked() {
        if (ready_fd < 0) return;
        const uint64_t one = 1;
        // A full counter is readable already: a failed write loses nothing.
        [[maybe_unused]] const ssize_t written = ::write(ready_fd, &one, sizeof one);
    }

    std::mutex lock;
    std::condition_variable not_empty;         // an item arrived, or the sender went
    std::condition_variable has_room_changed;  // an item was taken, or the receiver went
    std::deque<Entry<T>> items;
    std::size_t queued_bytes = 0;
    const std::size_t limit;
    bool sender_alive = true;
    bool receiver_alive = true;
    // For recv_or_ready: an eventfd made by its first wait, readable after
    // every push, the sender's release and wake(); -1 until then.
    int ready_fd = -1;
    bool woken = false;  // wake() came and no recv_or_ready has returned since
};

}  // namespace bounded_detail

// The producing end. Move-only; destroying it closes the queue for the consumer.
template <class T>
class BoundedSender {
public:
    explicit BoundedSender(std::shared_ptr<bounded_detail::State<T>> state)
        : state_(std::move(state)) {}
    BoundedSender(BoundedSender&&) noexcept = default;
    BoundedSender& operator=(BoundedSender&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    BoundedSender(const BoundedSender&) = delete;
    BoundedSender& operator=(const BoundedSender&) = delete;
    ~BoundedSender() { release(); }

    // Queues `item`, counted as `bytes`, without waiting; refuses it while the
    // queued items hold the limit or more.
    Offer try_send(T item, std::size_t bytes) {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            if (!state_->receiver_alive) return Offer::Closed;
            if (!state_->has_room()) return Offer::Full;
            push_locked(std::move(item), bytes);
        }
        state_->not_empty.notify_one();
        return Offer::Queued;
    }

    // Queues `item`, counted as `bytes`, first waiting while the queued items
    // hold the limit or more (an item larger than the limit thus still goes
    // into an emptied queue). False, the item dropped, once the receiver is
    // gone, also while waiting.
    bool send(T item, std::size_t bytes) {
        {
            std::unique_lock<std::mutex> guard(state_->lock);
            state_->has_room_changed.wait(
                guard, [this] { return !state_->receiver_alive || state_->has_room(); });
            if (!state_->receiver_alive) return false;
            push_locked(std::move(item), bytes);
        }
        state_->not_empty.notify_one();
        return true;
    }

    // Offers `merge` each queued item, oldest first, while there is room:
    // `merge(item)` gives the bytes it added to that item once it took in
    // what the caller brings, nothing when it did not. True once one took it.
    template <class Merge>
    bool merge_into_queued(Merge&& merge) {
        std::lock_guard<std::mutex> guard(state_->lock);
        if (!state_->receiver_alive || !state_->has_room()) return false;
        for (bounded_detail::Entry<T>& entry : state_->items) {
            if (std::optional<std::size_t> added = merge(entry.item)) {
                entry.bytes += *added;
                state_->queued_bytes += *added;
                return true;
            }
        }
        return false;
    }

    // Queues `item`, counted as `bytes`, whatever the queued items hold:
    // for what must never be refused for room. While they hold the limit or
    // more, it is first offered to the queued items, newest first, by
    // `absorb(queued, item)` (see Absorb; it runs under the queue's lock and
    // must not touch the queue); one that absorbs it ends the offer, and
    // `item` is then not queued. What the caller's answers absorb is what
    // keeps the queue bounded.
    template <class AbsorbFn>
    Forced force_send(T item, std::size_t bytes, AbsorbFn&& absorb) {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            if (!state_->receiver_alive) return Forced::Closed;
            if (!state_->has_room()) {
                for (auto entry = state_->items.rbegin(); entry != state_->items.rend(); ++entry) {
                    const Absorb answer = absorb(entry->item, item);
                    if (answer.answer == Absorb::Answer::LookFurther) continue;
                    if (answer.answer == Absorb::Answer::Append) break;
                    if (answer.bytes) {
                        state_->queued_bytes = state_->queued_bytes - entry->bytes + *answer.bytes;
                        entry->bytes = *answer.bytes;
                    }
                    return Forced::Absorbed;
                }
            }
            push_locked(std::move(item), bytes);
        }
        state_->not_empty.notify_one();
        return Forced::Queued;
    }

    // Makes the receiver's recv_or_ready return, with nothing queued too:
    // the one waiting now, or else the next one.
    void wake() {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->woken = true;
            state_->signal_ready_locked();
        }
        state_->not_empty.notify_all();
    }

    // The bytes the queued items hold now.
    std::size_t queued_bytes() const {
        std::lock_guard<std::mutex> guard(state_->lock);
        return state_->queued_bytes;
    }

    std::size_t limit() const { return state_->limit; }

private:
    void push_locked(T item, std::size_t bytes) {
        state_->items.push_back(bounded_detail::Entry<T>{std::move(item), bytes});
        state_->queued_bytes += bytes;
        state_->signal_ready_locked();
    }

    void release() {
        if (!state_) return;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->sender_alive = false;
            state_->signal_ready_locked();
        }
        state_->not_empty.notify_all();
        state_.reset();
    }

    std::shared_ptr<bounded_detail::State<T>> state_;
};

// The consuming end. Move-only; destroying it drops what is still queued and
// makes every send fail (a waiting one at once).
template <class T>
class BoundedReceiver {
public:
    explicit BoundedReceiver(std::shared_ptr<bounded_detail::State<T>> state)
        : state_(std::move(state)) {}
    BoundedReceiver(BoundedReceiver&&) noexcept = default;
    BoundedReceiver& operator=(BoundedReceiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    BoundedReceiver(const BoundedReceiver&) = delete;
    BoundedReceiver& operator=(const BoundedReceiver&) = delete;
    ~BoundedReceiver() { release(); }

    // Makes every later send fail (a waiting one at once); what is queued
    // stays to be taken.
    void close() {
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->receiver_alive = false;
        }
        state_->has_room_changed.notify_all();
    }

    // The oldest item, without waiting.
    Received<T> try_recv() {
        std::unique_lock<std::mutex> guard(state_->lock);
        return take_locked(guard);
    }

    // The oldest item, waiting up to `timeout` for one; QueueEmpty when none came.
    template <class Rep, class Period>
    Received<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
        std::unique_lock<std::mutex> guard(state_->lock);
        state_->not_empty.wait_for(
            guard, timeout, [this] { return !state_->items.empty() || !state_->sender_alive; });
        return take_locked(guard);
    }

    // The oldest item, waiting up to `timeout` for one, for the sender's
    // wake(), or for the descriptor `fd` to read readable (-1 for none);
    // QueueEmpty when none came, QueueClosed once the sender is gone and
    // nothing is queued. A queued item comes first, whatever else is ready;
    // a descriptor that stays readable makes every call return at once.
    // Should the kernel refuse the wait's own descriptor, it waits as
    // recv_timeout does and `fd` is not heard.
    template <class Rep, class Period>
    Received<T> recv_or_ready(std::chrono::duration<Rep, Period> timeout, int fd) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
        for (;;) {
            int ready_fd = -1;
            {
                std::unique_lock<std::mutex> guard(state_->lock);
                if (state_->items.empty() && state_->sender_alive && state_->woken) {
                    state_->woken = false;
                    return QueueEmpty{};
                }
                if (!state_->items.empty() || !state_->sender_alive) return take_locked(guard);
                if (state_->ready_fd < 0) {
                    state_->ready_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
                }
                if (state_->ready_fd < 0) {
                    state_->not_empty.wait_for(guard, timeout, [this] {
                        return !state_->items.empty() || !state_->sender_alive || state_->woken;
                    });
                    state_->woken = false;
                    return take_locked(guard);
                }
                ready_fd = state_->ready_fd;
            }
            const auto waited =
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
            if (waited >= wait) return try_recv();
            const auto left = (wait - waited).count();
            pollfd fds[2] = {{ready_fd, POLLIN, 0}, {fd, POLLIN, 0}};
            const int polled = ::poll(fds, fd >= 0 ? 2 : 1,
                                      static_cast<int>(std::min<decltype(wait.count())>(
                                          left, std::numeric_limits<int>::max())));
            if (polled < 0 && errno != EINTR) return try_recv();
            if (polled > 0 && fds[0].revents != 0) {
                uint64_t count = 0;
                [[maybe_unused]] const ssize_t drained = ::read(ready_fd, &count, sizeof count);
                continue;  // look again under the lock
            }
            if (polled > 0) return try_recv();  // `fd` is ready
        }
    }

    // The bytes the queued items hold now.
    std::size_t queued_bytes() const {
        std::lock_guard<std::mutex> guard(state_->lock);
        return state_->queued_bytes;
    }

private:
    Received<T> take_locked(std::unique_lock<std::mutex>& guard) {
        if (!state_->items.empty()) {
            bounded_detail::Entry<T> entry = std::move(state_->items.front());
            state_->items.pop_front();
            state_->queued_bytes -= entry.bytes;
            guard.unlock();
            state_->has_room_changed.notify_all();
            return Received<T>(std::in_place_index<0>, std::move(entry.item));
        }
        if (!state_->sender_alive) return QueueClosed{};
        return QueueEmpty{};
    }

    // Drops what is still queued one item at a time, outside the lock (an
    // item's destructor may take long) and without allocating: a std::deque
    // allocates even when empty, and a release runs in destructors.
    void release() noexcept {
        if (!state_) return;
        {
            std::lock_guard<std::mutex> guard(state_->lock);
            state_->receiver_alive = false;
            state_->queued_bytes = 0;
        }
        state_->has_room_changed.notify_all();
        for (;;) {
            std::optional<bounded_detail::Entry<T>> dropped;
            std::lock_guard<std::mutex> guard(state_->lock);
            if (state_->items.empty()) break;
            dropped.emplace(std::move(state_->items.front()));
            state_->items.pop_front();
        }
        state_.reset();
    }

    std::shared_ptr<bounded_detail::State<T>> state_;
};

// A new empty queue whose items may hold `limit` bytes (kNoLimit: any number):
// its sending and its receiving end.
template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> make_bounded_queue(std::size_t limit) {
    auto state = std::make_shared<bounded_detail::State<T>>(limit);
    return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace ipc
