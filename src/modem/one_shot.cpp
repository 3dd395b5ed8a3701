#include "modem/one_shot.h"

#include <exception>
#include <utility>

#include <fmt/format.h>

#include "logging.h"
#include "named_thread.h"
#include "result.h"

namespace modem {

namespace {

void report_stop(const std::string& name, const char* what) noexcept {
    try {
        logging::modem_line(fmt::format("{} stopped: {}", name, what));
    } catch (...) {
    }
}

}  // namespace

// The thread's top (named_thread): takes jobs until stopped.
struct OneShotThread::Loop {
    OneShotThread* owner;

    void run() { owner->take_jobs(owner->stop_.get_token()); }
    void stopped(const std::exception& e) noexcept { report_stop(owner->name_, e.what()); }
};

// One turn of the loop, a top of its own: waits for the next job and runs it.
// A job that throws is reported, and the loop goes on with the next.
struct OneShotThread::Turn {
    OneShotThread* owner;
    std::stop_token stop;
    bool stopping = false;  // the wait ended with the stop, no job taken

    void run() {
        // What a job holds (its copy of the writer) goes before the next wait.
        Job job;
        {
            std::unique_lock guard(owner->lock_);
            if (!owner->wake_.wait(guard, stop, [this] { return !owner->jobs_.empty(); })) {
                stopping = true;
                return;
            }
            job = std::move(owner->jobs_.front());
            owner->jobs_.pop_front();
        }
        job(stop);
    }
    void stopped(const std::exception& e) noexcept { report_stop(owner->name_, e.what()); }
};

OneShotThread::OneShotThread(std::string_view name) : name_(name) {}

OneShotThread::~OneShotThread() {
    if (thread_.joinable()) {
        stop_.request_stop();
        thread_.join();
    }
}

bool OneShotThread::post(Job job) noexcept {
    try {
        {
            std::lock_guard guard(lock_);
            jobs_.push_back(std::move(job));
        }
        if (!thread_.joinable()) {
            Result<std::thread> started = named_thread::start(name_, Loop{this});
            if (!started) return drop_unstarted();
            thread_ = std::move(*started);
        }
        wake_.notify_one();
        return true;
    } catch (...) {
        return drop_unstarted();
    }
}

bool OneShotThread::drop_unstarted() noexcept {
    // A thread that cannot start leaves no job behind to run later.
    std::lock_guard guard(lock_);
    if (!thread_.joinable()) jobs_.clear();
    return false;
}

void OneShotThread::take_jobs(std::stop_token stop) noexcept {
    for (;;) {
        Turn turn{this, stop};
        named_thread::run_top(turn);
        if (turn.stopping) return;
    }
}

}  // namespace modem
