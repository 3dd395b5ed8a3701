#pragma once

// The one deadline of the releases at the end: once the transmission in hand
// has ended or been cut, releasing every PTT driver and attempting every
// owed unkey share one bound, whatever the number of channels, drivers and
// daemons; a second termination signal shortens it to a bound of its own from
// when it is seen. Waits on a device or a daemon ask it (net::Interrupt) and
// give up once it has passed. Lock-free: any thread may ask.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>

namespace ptt {

class ReleaseDeadline {
public:
    using Clock = std::chrono::steady_clock;

    // `cut_now` says whether the cut was asked for (a second termination
    // signal); empty for never. Set before any thread asks.
    void set_cut(std::function<bool()> cut_now, std::chrono::nanoseconds cut_bound) {
        cut_now_ = std::move(cut_now);
        cut_bound_ = cut_bound;
    }

    // The releases begin now: the deadline is `bound` from now, unless an
    // earlier one stands.
    void begin(std::chrono::nanoseconds bound) noexcept { lower(Clock::now() + bound); }

    // When the releases must be over: Clock::time_point::max() until they
    // begin or a cut is seen. A cut seen for the first time here starts its
    // own bound.
    Clock::time_point at() const noexcept {
        if (cut_now_ && !cut_seen_.load(std::memory_order_relaxed) && cut_now_()) {
            cut_seen_.store(true, std::memory_order_relaxed);
            lower(Clock::now() + cut_bound_);
        }
        return Clock::time_point(Clock::duration(until_.load(std::memory_order_relaxed)));
    }

    bool passed() const noexcept { return Clock::now() >= at(); }

    // The end has come (a termination signal, Shutdown, the end of the
    // parent): from now on what still runs says nothing more of its links,
    // so that the end's line is followed only by the releases' own lines.
    void end() noexcept { ended_.store(true, std::memory_order_relaxed); }
    bool ended() const noexcept { return ended_.load(std::memory_order_relaxed); }

private:
    void lower(Clock::time_point when) const noexcept {
        const int64_t ticks = when.time_since_epoch().count();
        int64_t seen = until_.load(std::memory_order_relaxed);
        while (ticks < seen &&
               !until_.compare_exchange_weak(seen, ticks, std::memory_order_relaxed)) {
        }
    }

    std::function<bool()> cut_now_;
    std::chrono::nanoseconds cut_bound_{std::chrono::seconds(1)};
    std::atomic<bool> ended_{false};
    mutable std::atomic<bool> cut_seen_{false};
    mutable std::atomic<int64_t> until_{std::numeric_limits<int64_t>::max()};
};

}  // namespace ptt
