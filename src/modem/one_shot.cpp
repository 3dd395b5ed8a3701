#include "modem/one_shot.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "logging.h"
#include "named_thread.h"

namespace modem {

namespace {

// How long the thread waits for a request before it looks at its stop.
constexpr std::chrono::milliseconds kIdleWait{1000};

// What a queue slot costs beyond what its request holds.
constexpr std::size_t kSlotOverhead = 128;

void report_stop(const std::string& name, const char* what) noexcept {
    try {
        logging::modem_line(fmt::format("{} stopped: {}", name, what));
    } catch (...) {
    }
}

}  // namespace

// What the owner and the thread share; the thread keeps it alive, so a thread
// let go at the end still owns all it touches.
struct OneShotThread::Shared {
    Shared(std::string name, ipc::BoundedReceiver<Waiting> queue)
        : name(std::move(name)), queue(std::move(queue)) {}

    const std::string name;
    ipc::BoundedReceiver<Waiting> queue;
    std::stop_source stop;
    std::atomic<std::size_t> pending{0};  // request ids waiting in the queue

    std::mutex lock;
    std::condition_variable ended_changed;
    bool ended = false;  // guarded by lock
};

// The thread's top (named_thread): takes requests until stopped, each run a
// top of its own, so that one that throws is reported and the next goes on.
struct OneShotThread::Loop {
    std::shared_ptr<Shared> shared;

    struct Turn {
        Shared* shared;
        Waiting waiting;

        void run() { waiting.run(shared->stop.get_token(), waiting.request_ids); }
        void stopped(const std::exception& e) noexcept { report_stop(shared->name, e.what()); }
    };

    void run() {
        const std::stop_token stop = shared->stop.get_token();
        while (!stop.stop_requested()) {
            ipc::Received<Waiting> received = shared->queue.recv_timeout(kIdleWait);
            if (std::holds_alternative<ipc::QueueClosed>(received)) return;
            auto* waiting = std::get_if<Waiting>(&received);
            if (waiting == nullptr) continue;
            shared->pending.fetch_sub(waiting->request_ids.size(), std::memory_order_relaxed);
            if (stop.stop_requested()) return;
            Turn turn{shared.get(), std::move(*waiting)};
            named_thread::run_top(turn);
        }
    }
    void stopped(const std::exception& e) noexcept { report_stop(shared->name, e.what()); }
    void finish() noexcept {
        {
            std::lock_guard guard(shared->lock);
            shared->ended = true;
        }
        shared->ended_changed.notify_all();
    }
};

OneShotThread::OneShotThread(std::string_view name, std::size_t max_pending,
                             std::size_t queue_bytes)
    : name_(name), max_pending_(max_pending) {
    auto [sender, receiver] = ipc::make_bounded_queue<Waiting>(queue_bytes);
    shared_ = std::make_shared<Shared>(name_, std::move(receiver));
    queue_.emplace(std::move(sender));
}

OneShotThread::~OneShotThread() {
    stop();
    if (!thread_.joinable()) return;
    bool ended = false;
    {
        std::unique_lock guard(shared_->lock);
        ended = shared_->ended_changed.wait_for(guard, kOneShotStopWait,
                                                [this] { return shared_->ended; });
    }
    if (ended) {
        thread_.join();
    } else {
        thread_.detach();  // it holds `shared_` and its run's own copies
    }
}

std::size_t OneShotThread::waiting() const {
    return shared_->pending.load(std::memory_order_relaxed);
}

void OneShotThread::stop() noexcept {
    shared_->stop.request_stop();
    // The thread wakes at once to the queue's close, drops what waits and ends.
    queue_.reset();
}

Status OneShotThread::post(std::string settings, uint32_t request_id, std::size_t bytes,
                           Run run) noexcept {
    try {
        if (!queue_) return make_error("the modem is ending");
        if (!thread_.joinable()) {
            Result<std::thread> started = named_thread::start(name_, Loop{shared_});
            if (!started) return started.error().with_context("start");
            thread_ = std::move(*started);
        }
        // Counted before it is queued: the thread subtracts what it takes.
        const std::size_t pending = shared_->pending.fetch_add(1, std::memory_order_relaxed);
        Status queued = pending >= max_pending_
                            ? make_error("{} requests waiting (limit {})", pending, max_pending_)
                            : enqueue(std::move(settings), request_id, bytes, std::move(run));
        if (!queued) shared_->pending.fetch_sub(1, std::memory_order_relaxed);
        return queued;
    } catch (...) {
        return make_error("out of memory");
    }
}

Status OneShotThread::enqueue(std::string settings, uint32_t request_id, std::size_t bytes,
                              Run run) {
    const bool merged =
        queue_->merge_into_queued([&](Waiting& queued) -> std::optional<std::size_t> {
            if (queued.settings != settings) return std::nullopt;
            queued.request_ids.push_back(request_id);
            return sizeof(uint32_t);
        });
    if (merged) return Status::success();
    const std::size_t counted = bytes + settings.capacity() + kSlotOverhead;
    switch (queue_->try_send(Waiting{std::move(settings), {request_id}, std::move(run)}, counted)) {
        case ipc::Offer::Queued:
            return Status::success();
        case ipc::Offer::Full:
            return make_error("{} bytes already queued (limit {})", queue_->queued_bytes(),
                              queue_->limit());
        case ipc::Offer::Closed:
            break;
    }
    return make_error("the modem is ending");
}

}  // namespace modem
