#pragma once

// ChannelCounters: what each radio channel has done since it was configured
// (frames received and queued for transmission, frames that failed their
// FCS, carrier-detect transitions), and the status report built from them:
// one StatusUpdate per configured channel.
//
// Only the thread that runs the modem's loop touches a ChannelCounters.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "ipc/proto.h"

namespace modem {

// A channel's receive state that a status report carries beside its counts.
struct ChannelSignal {
    float audio_level_peak = 0.0f;  // linear peak of the device's last block after gain
    bool dcd_state = false;         // carrier detect after that block
};

// The channels' receive states by channel; a channel without a running
// pipeline has none.
using ChannelSignals = std::unordered_map<uint32_t, ChannelSignal>;

class ChannelCounters {
public:
    // One channel's counts; each stops at the largest uint64_t.
    struct Counts {
        uint64_t rx_frames = 0;
        uint64_t tx_frames = 0;  // transmissions queued: frames and test signals
        uint64_t rx_bad_fcs = 0;
        uint64_t dcd_transitions = 0;

        bool operator==(const Counts&) const = default;
    };

    void count_rx_frame(uint32_t channel);
    void count_tx_frame(uint32_t channel);
    void count_bad_fcs(uint32_t channel, uint64_t frames);
    void count_dcd_transition(uint32_t channel);

    // The counts of `channel`, all 0 where nothing was counted.
    Counts of(uint32_t channel) const;

    // The status report: forgets the counts of every channel not among
    // `channels` (the configured ones, ascending), then hands `send` one
    // StatusUpdate per channel of `channels` in their order, each stamped as
    // it is made, with its counts and, where `signals` has the channel, its
    // level peak and carrier detect. `final` flags the last one as
    // shutdown_complete; a final report without channels is one StatusUpdate
    // holding only that flag and the time.
    void report(const std::vector<uint32_t>& channels, const ChannelSignals& signals, bool final,
                const std::function<void(const ipc::proto::IpcMessage&)>& send);

private:
    std::unordered_map<uint32_t, Counts> counts_;
};

}  // namespace modem
