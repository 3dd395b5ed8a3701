/*
 * Keeps saturating per-channel counters in a map keyed by channel number, where a channel's entry
 * appears on its first count. report() first drops the entries of channels no longer configured.
 * It then reads each configured channel through of(), so a channel never counted reports zeros. It
 * packs each into a StatusUpdate that is handed to the caller's send function.
 */
#include "modem/channel_counters.h"

#include <algorithm>

#include "ipc/timestamp.h"
#include "num.h"

namespace modem {

// operator[] inserts a zeroed Counts the first time a channel is counted, so counting an unseen
// channel never fails.
void ChannelCounters::count_rx_frame(uint32_t channel) {
    uint64_t& counter = counts_[channel].rx_frames;
    counter = num::saturating_add(counter, 1);
}

void ChannelCounters::count_tx_frame(uint32_t channel) {
    uint64_t& counter = counts_[channel].tx_frames;
    counter = num::saturating_add(counter, 1);
}

// Adds a batch at once, which may be zero. The sum stops at the largest uint64_t instead of
// wrapping.
void ChannelCounters::count_bad_fcs(uint32_t channel, uint64_t frames) {
    uint64_t& counter = counts_[channel].rx_bad_fcs;
    counter = num::saturating_add(counter, frames);
}

void ChannelCounters::count_dcd_transition(uint32_t channel) {
    uint64_t& counter = counts_[channel].dcd_transitions;
    counter = num::saturating_add(counter, 1);
}

ChannelCounters::Counts ChannelCounters::of(uint32_t channel) const {
    auto found = counts_.find(channel);
    return found == counts_.end() ? Counts{} : found->second;
}

void ChannelCounters::report(const std::vector<uint32_t>& channels, const ChannelSignals& signals,
                             bool final,
                             const std::function<void(const ipc::proto::IpcMessage&)>& send) {
    // binary_search is only correct on an ascending list. An unsorted channels list could erase
    // the counts of channels that are still configured.
    std::erase_if(counts_, [&](const auto& entry) {
        return !std::binary_search(channels.begin(), channels.end(), entry.first);
    });

    for (size_t i = 0; i < channels.size(); ++i) {
        const uint32_t channel = channels[i];
        const Counts counts = of(channel);
        ipc::proto::IpcMessage message;
        auto* status = message.mutable_status_update();
        status->set_channel(channel);
        status->set_rx_frames(counts.rx_frames);
        status->set_rx_bad_fcs(counts.rx_bad_fcs);
        status->set_tx_frames(counts.tx_frames);
        status->set_dcd_transitions(counts.dcd_transitions);
        if (auto it = signals.find(channel); it != signals.end()) {
            status->set_audio_level_peak(it->second.audio_level_peak);
            status->set_dcd_state(it->second.dcd_state);
        }
        // Only the final report's last message carries the flag. With channels {1, 4, 7} and final
        // set, only the one for channel 7 (i = 2) does.
        status->set_shutdown_complete(final && i + 1 == channels.size());
        status->set_timestamp_ns(ipc::timestamp_ns());
        send(message);
    }

    // With no channels the loop sent nothing, so a final report needs this lone message. A
    // non-final report with no channels sends nothing at all.
    if (channels.empty() && final) {
        ipc::proto::IpcMessage message;
        auto* status = message.mutable_status_update();
        status->set_shutdown_complete(true);
        status->set_timestamp_ns(ipc::timestamp_ns());
        send(message);
    }
}

}  // namespace modem
