/*
 * Checks the filter history types against plain models. For FilterBuf it checks the write position
 * and the newest-first window of a single buffer. For DelayLines it compares each line's window
 * and convolution with a deque-per-line history, in both orders. It also checks that dot adds in
 * tap order, which the exact convolution comparisons depend on.
 */
#include "filter_buf.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <random>
#include <vector>

namespace {

using filter_buf::DelayLines;
using filter_buf::FilterBuf;
using filter_buf::MAX_FILTER_SIZE;
using filter_buf::Order;

TEST(FilterBuf, PositionsAndNewestFirst) {
    FilterBuf buf;
    std::vector<float> taps(MAX_FILTER_SIZE, 0.0f);
    taps[0] = 2.0f;
    taps[1] = 3.0f;
    EXPECT_EQ(buf.position(), 0u);
    buf.push(5.0f);
    // Each push moves the write position down by one, wrapping from 0 to 479, so the newest sample
    // sits at the start of the window.
    EXPECT_EQ(buf.position(), 479u);
    // Only the newest sample is nonzero in the history, so the full tap set gives 2 × 5 = 10.
    EXPECT_EQ(buf.convolve(taps), 10.0f);
    buf.push(7.0f);
    // Two taps over the two newest samples, newest first: 2 × 7 + 3 × 5 = 29.
    EXPECT_EQ(buf.convolve(std::span<const float>(taps).first(2)), 2.0f * 7 + 3.0f * 5);

    FilterBuf full;
    for (std::size_t i = 0; i < MAX_FILTER_SIZE; ++i) full.push(static_cast<float>(i + 1));
    // 480 pushes take the position down through 479 and back to 0, one full turn of the ring.
    EXPECT_EQ(full.position(), 0u);
    EXPECT_EQ(full.window()[0], 480.0f);
    EXPECT_EQ(full.window()[479], 1.0f);  // the oldest is the first pushed
    // The 481st push overwrites the oldest sample, 1, so 2 becomes the oldest.
    full.push(481.0f);
    EXPECT_EQ(full.window()[0], 481.0f);
    EXPECT_EQ(full.window()[479], 2.0f);
}

// The plain history a set of lines must show: the last `length` samples of each
// line (zeros before the first), in the set's order.
struct PlainLines {
    // Index 0 of each deque is the newest sample, and each deque keeps exactly `length` entries.
    std::vector<std::deque<float>> newest_first;

    PlainLines(std::size_t lines, std::size_t length)
        : newest_first(lines, std::deque<float>(length, 0.0f)) {}

    void push(std::size_t line, float x) {
        // push_front followed by pop_back keeps the length fixed and drops the oldest sample.
        newest_first[line].push_front(x);
        newest_first[line].pop_back();
    }
    std::vector<float> window(std::size_t line, Order order) const {
        const auto& h = newest_first[line];
        // The reverse iterators give the oldest-first view of the same history.
        return order == Order::NEWEST_FIRST ? std::vector<float>(h.begin(), h.end())
                                            : std::vector<float>(h.rbegin(), h.rend());
    }
};

// Runs a set through more than two turns of its ring, checking every line's
// window and filter output against the plain history after every sample.
template <std::size_t Lines, std::size_t Capacity, Order order>
void check_against_plain(std::size_t length) {
    SCOPED_TRACE(testing::Message()
                 << "length " << length << " capacity " << Capacity
                 << (order == Order::NEWEST_FIRST ? " newest" : " oldest") << " first");
    DelayLines<Lines, Capacity, order> set(length);
    // The set must clamp its length: 0 becomes 1, and 100 with capacity 16 becomes 16.
    const std::size_t used = std::clamp<std::size_t>(length, 1, Capacity);
    ASSERT_EQ(set.length(), used);
    PlainLines plain(Lines, used);
    // Seeding with the length makes each run reproducible.
    std::mt19937 rng(static_cast<unsigned>(length));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> taps(used);
    for (float& t : taps) t = dist(rng);
    // 2 × used + 3 samples go more than twice around the ring. For example, length 7 runs 17
    // samples.
    for (std::size_t n = 0; n < 2 * used + 3; ++n) {
        // Each step advances the set once, then stores one new sample in every line.
        set.advance();
        for (std::size_t line = 0; line < Lines; ++line) {
            const float x = dist(rng);
            set.store(line, x);
            plain.push(line, x);
        }
        for (std::size_t line = 0; line < Lines; ++line) {
            const std::vector<float> want = plain.window(line, order);
            ASSERT_EQ(std::vector<float>(set.window(line), set.window(line) + used), want)
                << "sample " << n << " line " << line;
            // Exact float equality holds only if convolve adds its products in the same tap order
            // as dot, which DotAddsInTapOrder pins down.
            ASSERT_EQ(set.convolve(taps, line), filter_buf::dot(taps.data(), want.data(), used));
        }
    }
}

TEST(DelayLines, WindowsFollowThePlainHistoryInBothOrders) {
    for (std::size_t length : {1u, 2u, 3u, 7u, 64u}) {
        check_against_plain<1, 64, Order::NEWEST_FIRST>(length);
        check_against_plain<1, 64, Order::OLDEST_FIRST>(length);
        check_against_plain<3, 64, Order::NEWEST_FIRST>(length);
        check_against_plain<2, 64, Order::OLDEST_FIRST>(length);
    }
    // Lengths outside 1..capacity are clamped into it.
    check_against_plain<1, 16, Order::OLDEST_FIRST>(0);
    check_against_plain<1, 16, Order::NEWEST_FIRST>(100);
    // Two lines at the full filter size.
    check_against_plain<2, MAX_FILTER_SIZE, Order::NEWEST_FIRST>(MAX_FILTER_SIZE);
}

TEST(DelayLines, DotAddsInTapOrder) {
    // 1e8 + 1 - 1e8 is 0 in single precision when added left to right, 1 otherwise.
    const float taps[3] = {1.0f, 1.0f, 1.0f};
    const float x[3] = {1e8f, 1.0f, -1e8f};
    // In single precision the spacing near 1e8 is 8, so 1e8 + 1 rounds back to 1e8 and subtracting
    // 1e8 leaves 0.
    EXPECT_EQ(filter_buf::dot(taps, x, 3), 0.0f);
    const float y[3] = {1e8f, -1e8f, 1.0f};
    EXPECT_EQ(filter_buf::dot(taps, y, 3), 1.0f);
    // With zero taps the sum is 0.
    EXPECT_EQ(filter_buf::dot(taps, x, 0), 0.0f);
}

}  // namespace
