/*
 * Tests per-channel counters: four counts kept for each channel, a bad-FCS add that stops at the
 * largest value instead of wrapping, and report(), which passes one status update per listed
 * channel to a callback. Counts of listed channels survive a report, while channels left out of
 * the list are forgotten. The last update of a final report is marked as shutdown complete.
 */
#include "modem/channel_counters.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ipc::proto::IpcMessage;
using modem::ChannelCounters;

// Runs one report and gathers every message handed to the send callback, in the order sent.
std::vector<IpcMessage> report(ChannelCounters& counters, const std::vector<uint32_t>& channels,
                               const modem::ChannelSignals& signals, bool final) {
    std::vector<IpcMessage> sent;
    counters.report(channels, signals, final,
                    [&](const IpcMessage& message) { sent.push_back(message); });
    return sent;
}

TEST(ChannelCounters, EachCountGoesToItsOwnFieldAndBadFcsStopsAtTheLargestValue) {
    ChannelCounters counters;
    counters.count_rx_frame(2);
    for (int i = 0; i < 2; ++i) counters.count_tx_frame(2);
    counters.count_bad_fcs(2, 3);
    for (int i = 0; i < 4; ++i) counters.count_dcd_transition(2);
    // Counts compare field by field in the order rx_frames, tx_frames, rx_bad_fcs,
    // dcd_transitions, so {1, 2, 3, 4} checks that each call reached its own field.
    EXPECT_EQ(counters.of(2), (ChannelCounters::Counts{1, 2, 3, 4}));
    // A channel that was never counted reads as all zeros rather than failing.
    EXPECT_EQ(counters.of(3), ChannelCounters::Counts{});

    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    counters.count_bad_fcs(3, kMax - 1);
    // kMax - 1 plus 5 would wrap to 3 in plain unsigned arithmetic; the count must instead stay at
    // kMax.
    counters.count_bad_fcs(3, 5);
    EXPECT_EQ(counters.of(3).rx_bad_fcs, kMax);
}

TEST(ChannelCounters, TheReportNamesEachChannelInOrderWithItsCountsAndItsSignalIfItRuns) {
    ChannelCounters counters;
    counters.count_rx_frame(7);
    counters.count_tx_frame(2);
    counters.count_bad_fcs(7, 9);
    counters.count_dcd_transition(2);
    counters.count_rx_frame(4);  // not among the channels: forgotten
    // Channel 4 has a signal but is not listed, so only channel 7's signal (peak 0.25, carrier on)
    // may appear in the report.
    const modem::ChannelSignals signals = {{7, {0.25f, true}}, {4, {0.5f, true}}};

    // The same report is sent twice with identical expectations, showing that reporting does not
    // clear the counts of listed channels.
    for (const bool final : {false, true}) {
        SCOPED_TRACE(final ? "final" : "tick");
        const auto sent = report(counters, {2, 5, 7}, signals, final);
        ASSERT_EQ(sent.size(), 3u);
        const struct {
            uint32_t channel;
            uint64_t rx_frames, tx_frames, rx_bad_fcs, dcd_transitions;
            bool has_signal;
        } expected[] = {{2, 0, 1, 0, 1, false}, {5, 0, 0, 0, 0, false}, {7, 1, 0, 9, 0, true}};
        for (size_t i = 0; i < sent.size(); ++i) {
            ASSERT_TRUE(sent[i].has_status_update());
            const auto& status = sent[i].status_update();
            EXPECT_EQ(status.channel(), expected[i].channel);
            EXPECT_EQ(status.rx_frames(), expected[i].rx_frames);
            EXPECT_EQ(status.tx_frames(), expected[i].tx_frames);
            EXPECT_EQ(status.rx_bad_fcs(), expected[i].rx_bad_fcs);
            EXPECT_EQ(status.dcd_transitions(), expected[i].dcd_transitions);
            EXPECT_EQ(status.audio_level_peak(), expected[i].has_signal ? 0.25f : 0.0f);
            EXPECT_EQ(status.dcd_state(), expected[i].has_signal);
            // Only the third and last update of the final report carries shutdown_complete.
            EXPECT_EQ(status.shutdown_complete(), final && i == 2);
            EXPECT_GT(status.timestamp_ns(), 0u);
        }
    }
    // After the reports, unlisted channel 4 has been dropped, while listed channel 7 still holds
    // its 9 bad-FCS frames.
    EXPECT_EQ(counters.of(4), ChannelCounters::Counts{});
    EXPECT_EQ(counters.of(7).rx_bad_fcs, 9u);
}

TEST(ChannelCounters, WithoutChannelsOnlyTheFinalReportSendsOneBareUpdate) {
    ChannelCounters counters;
    counters.count_rx_frame(1);
    // With no channels a tick sends nothing, yet it still forgets channel 1's count.
    EXPECT_TRUE(report(counters, {}, {}, false).empty());
    EXPECT_EQ(counters.of(1), ChannelCounters::Counts{});

    // A final report with no channels still sends exactly one update, for channel 0, ignoring the
    // signal given for channel 1.
    const auto sent = report(counters, {}, {{1, {0.5f, true}}}, true);
    ASSERT_EQ(sent.size(), 1u);
    const auto& status = sent[0].status_update();
    EXPECT_TRUE(status.shutdown_complete());
    EXPECT_GT(status.timestamp_ns(), 0u);
    EXPECT_EQ(status.channel(), 0u);
    EXPECT_EQ(status.audio_level_peak(), 0.0f);
}

}  // namespace
