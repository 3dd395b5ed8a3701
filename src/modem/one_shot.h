#pragma once

// A thread of the modem's own for one kind of one-shot request (device
// listings, or input-level scans). Its requests wait in a queue bounded in
// bytes and are run one at a time in arrival order, so a parent that sends
// many of them at once costs one thread and a bounded queue, never a thread
// each. Identical requests waiting together (the same settings) are served by
// one run, which answers each of their request ids; beyond a bound of waiting
// requests further ones are refused.
//
// Only the owner (the main thread) posts; the runs happen on the thread.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ipc/bounded_queue.h"
#include "result.h"

namespace modem {

// Requests one thread may hold waiting (identical ones merged count each).
inline constexpr std::size_t kMaxPendingRequests = 1024;
// Bytes the waiting requests may hold (their settings and the device maps a
// run reads).
inline constexpr std::size_t kOneShotQueueBytes = std::size_t{16} << 20;

// How long the end waits for a run to reach its next step before it lets the
// thread go.
inline constexpr std::chrono::milliseconds kOneShotStopWait{1000};

class OneShotThread {
public:
    // One run: the thread's stop token (every long step watches it, and a run
    // stopped answers nothing) and the ids of the requests it answers.
    using Run = std::function<void(std::stop_token, const std::vector<uint32_t>& request_ids)>;

    // `name` is the thread's, cut to the 15 bytes the system keeps. Nothing
    // starts until the first request.
    explicit OneShotThread(std::string_view name, std::size_t max_pending = kMaxPendingRequests,
                           std::size_t queue_bytes = kOneShotQueueBytes);

    // stop(), then waits up to kOneShotStopWait for the thread; one still in a
    // step by then is let go, owning everything it touches.
    ~OneShotThread();

    OneShotThread(const OneShotThread&) = delete;
    OneShotThread& operator=(const OneShotThread&) = delete;

    // Queues request `request_id`, whose settings `settings` identify it among
    // those waiting and whose `run` (holding `bytes` more than `settings`)
    // answers it, starting the thread with the first request. Merged into a
    // waiting request with the same settings when there is one. Fails, the
    // request dropped, with the text for the refusal's line: "{} requests
    // waiting (limit {})", "{} bytes already queued (limit {})", or once
    // stopped, when memory is short or the thread cannot start.
    Status post(std::string settings, uint32_t request_id, std::size_t bytes, Run run) noexcept;

    // The requests waiting now (not the run in hand).
    std::size_t waiting() const;

    // Asks the run in hand to stop at its next step and drops every waiting
    // request unanswered; returns at once. Later posts fail.
    void stop() noexcept;

private:
    struct Waiting {
        std::string settings;
        std::vector<uint32_t> request_ids;
        Run run;
    };
    struct Shared;
    struct Loop;

    // Merges the request into a waiting one with the same settings, or queues it.
    Status enqueue(std::string settings, uint32_t request_id, std::size_t bytes, Run run);

    const std::string name_;
    const std::size_t max_pending_;
    std::shared_ptr<Shared> shared_;  // with the thread, which may outlive this
    std::optional<ipc::BoundedSender<Waiting>> queue_;
    std::thread thread_;
};

}  // namespace modem
