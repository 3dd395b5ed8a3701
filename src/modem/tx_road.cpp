/*
 * Turns a parent's TransmitFrame or TransmitTestSignal into one TxRequest for the transmit worker,
 * reading only the settings pointers it is given. The frame road checks the channel, the output
 * config and the rate, builds AFSK audio with the chosen delays, puts the PTT method's lead-in in
 * front, applies the live gain and measures the final level. The test road generates Morse or
 * tones instead, and adds a lead-in only on keying-tone channels. Helpers turn a ConfigurePtt into
 * the stored PttConfig and pick the delays, keying and lead-in.
 */
#include "modem/tx_road.h"

#include <utility>

#include <fmt/format.h>

#include "tx/tx.h"
#include "tx/tx_error.h"
#include "txtest.h"

namespace modem {

namespace {

// Length of the mark-tone lead-in that trips a radio's VOX.
constexpr uint32_t kVoxLeadInMs = 500;

// The first of the delays that is set (not 0).
uint32_t first_set(uint32_t override_ms, uint32_t stored_ms, uint32_t default_ms) {
    // With no override, a stored 250 and a default of 300, the result is 250.
    if (override_ms != 0) return override_ms;
    if (stored_ms != 0) return stored_ms;
    return default_ms;
}

// The audio keying of a channel's stored PTT settings, None without any.
AudioKeying keying_of(const PttConfig* ptt) {
    return ptt != nullptr ? ptt->audio_keying : AudioKeying::None;
}

// Puts `front` before `samples`.
std::vector<int16_t> joined(std::vector<int16_t> front, std::vector<int16_t>&& samples) {
    // With no lead-in, the audio is moved out as it is, without a copy.
    if (front.empty()) return std::move(samples);
    front.insert(front.end(), samples.begin(), samples.end());
    return front;
}

TxRequest request_for(std::vector<int16_t> samples, const ChannelConfig& channel,
                      const AudioConfig& output, uint32_t ptt_tone_hz) {
    TxRequest request;
    request.samples = std::move(samples);
    // The device name, rate and channel count come from the output device's config, and the
    // channel slot from the channel config. A ptt_tone_hz of 0 plays no keying tone.
    request.output = soundcard::OutputSpec{output.device_name, output.sample_rate, output.channels,
                                           channel.output_channel, ptt_tone_hz};
    request.channel = channel.channel;
    request.sample_rate = output.sample_rate;
    request.output_device_id = channel.output_device_id;
    return request;
}

// The test signal's audio by kind, at a rate already checked.
Result<std::vector<int16_t>> test_signal_samples(const ipc::proto::TransmitTestSignal& signal,
                                                 uint32_t rate) {
    const auto freq_a = static_cast<float>(signal.freq_a_hz());
    const auto freq_b = static_cast<float>(signal.freq_b_hz());
    switch (signal.kind()) {
        case 0: {
            // A speed of 0 is raised to 1 wpm, so the generator never gets a zero speed.
            const uint32_t wpm = signal.cw_wpm() > 0 ? signal.cw_wpm() : 1;
            Result<std::vector<int16_t>> cw =
                txtest::cw_samples(signal.callsign(), rate, wpm, freq_a);
            // A callsign that yields no samples becomes an error rather than an empty
            // transmission.
            if (cw && cw->empty()) return Error{"callsign produced no CW symbols"};
            return cw;
        }
        case 1:
            return txtest::tone_samples(rate, signal.duration_ms(), freq_a);
        case 2:
            return txtest::alternating_samples(rate, signal.duration_ms(), signal.alt_period_ms(),
                                               freq_a, freq_b);
        default:
            // Only kinds 0, 1 and 2 are known.
            return make_error("unknown test signal kind {}", signal.kind());
    }
}

}  // namespace

AudioKeying audio_keying(ptt::PttMethod method, uint32_t ptt_method) {
    switch (method) {
        case ptt::PttMethod::Vox:
            return AudioKeying::VoxLeadIn;
        case ptt::PttMethod::Android:
            // For android, only ptt_method 4 relies on the VOX lead-in; other android methods key
            // by driver.
            return ptt_method == kAndroidVoxPttMethod ? AudioKeying::VoxLeadIn : AudioKeying::None;
        case ptt::PttMethod::DigirigTone:
            return AudioKeying::KeyingTone;
        default:
            return AudioKeying::None;
    }
}

PttConfig fill_ptt_config(const ipc::proto::ConfigurePtt& config) {
    PttConfig c;
    c.driver = ptt::ptt_settings(config);
    // The method kind comes from ptt_settings, and the raw ptt_method number picks the android
    // case.
    c.audio_keying = audio_keying(c.driver.kind, config.ptt_method());
    c.txdelay_ms = config.txdelay_ms();
    c.txtail_ms = config.txtail_ms();
    return c;
}

TxDelays frame_delays(const ipc::proto::TransmitFrame& frame, const PttConfig* ptt) {
    return TxDelays{
        first_set(frame.txdelay_override_ms(), ptt ? ptt->txdelay_ms : 0, kDefaultTxdelayMs),
        first_set(frame.txtail_override_ms(), ptt ? ptt->txtail_ms : 0, kDefaultTxtailMs)};
}

Result<LeadIn> frame_lead_in(AudioKeying keying, uint32_t sample_rate, uint32_t mark_freq) {
    switch (keying) {
        case AudioKeying::VoxLeadIn: {
            Result<std::vector<int16_t>> tone =
                txtest::tone_samples(sample_rate, kVoxLeadInMs, static_cast<float>(mark_freq));
            if (!tone) return tone.error();
            return LeadIn{std::move(*tone), 0};
        }
        case AudioKeying::KeyingTone:
            // rate / 2 zero samples is half a second of silence, for example 24000 samples at
            // 48000 Hz. The keying tone plays at the mark frequency beside it.
            return LeadIn{std::vector<int16_t>(sample_rate / 2, 0), mark_freq};
        case AudioKeying::None:
            break;
    }
    return LeadIn{};
}

Status check_output_rate(uint32_t sample_rate) {
    // 384000 passes and 384001 is refused.
    if (sample_rate > kMaxOutputRate) {
        return make_error("sample rate {} Hz above the limit of {} Hz", sample_rate,
                          kMaxOutputRate);
    }
    return Status::success();
}

Result<FrameTransmission> build_frame_transmission(const ipc::proto::TransmitFrame& frame,
                                                   const ChannelConfig* channel,
                                                   const AudioConfig* output, const PttConfig* ptt,
                                                   std::optional<float> gain_db) {
    if (channel == nullptr) return make_error("unknown channel {}", frame.channel());
    if (output == nullptr) {
        return make_error("no audio config for output_device_id {}", channel->output_device_id);
    }
    const uint32_t rate = output->sample_rate;
    if (Status fits = check_output_rate(rate); !fits) {
        return fits.error().with_context("build_samples failed");
    }
    const TxDelays delays = frame_delays(frame, ptt);
    const std::string& data = frame.data();
    // The frame's bytes are viewed as uint8_t without a copy.
    Result<std::vector<int16_t>> audio = tx::build_samples(
        std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()), delays.txdelay_ms,
        delays.txtail_ms, rate, channel->baud, channel->mark_freq, channel->space_freq);
    if (!audio) return audio.error().with_context("build_samples failed");
    // The lead-in is built after the AFSK audio, but joined puts it in front.
    Result<LeadIn> lead_in = frame_lead_in(keying_of(ptt), rate, channel->mark_freq);
    if (!lead_in) return lead_in.error().with_context("build_samples failed");

    FrameTransmission out;
    std::vector<int16_t> samples = joined(std::move(lead_in->samples), std::move(*audio));
    // Absent gain means 0 dB. The clipping flag is kept for the device's level report.
    out.clipping = apply_tx_gain(samples, gain_db.value_or(0.0f));
    // The level is measured after the gain, so the report matches what plays.
    out.level = measure_block_level(samples);
    // The keying tone comes from the lead-in and is 0 unless the channel keys by tone.
    out.request = request_for(std::move(samples), *channel, *output, lead_in->ptt_tone_hz);
    return out;
}

Result<TxRequest> build_test_signal_request(const ipc::proto::TransmitTestSignal& signal,
                                            const ChannelConfig* channel, const AudioConfig* output,
                                            const PttConfig* ptt, std::optional<float> gain_db) {
    if (channel == nullptr) return make_error("unknown channel {}", signal.channel());
    if (output == nullptr) {
        return make_error("no audio config for output device {}", channel->output_device_id);
    }
    const uint32_t rate = output->sample_rate;
    // A zero rate returns a default tx::TxError before the rate limit is checked.
    if (rate == 0) return tx::TxError();
    if (Status fits = check_output_rate(rate); !fits) return fits.error();

    Result<std::vector<int16_t>> audio = test_signal_samples(signal, rate);
    if (!audio) return audio.error();
    // Only a keying tone keys the radio of a "digirig_tone" channel: the
    // signal takes the frame's lead-in and tone so that it goes on the air.
    LeadIn lead_in;
    // VOX channels get no lead-in here, so the test signal alone reaches the radio.
    if (keying_of(ptt) == AudioKeying::KeyingTone) {
        Result<LeadIn> digirig = frame_lead_in(AudioKeying::KeyingTone, rate, channel->mark_freq);
        if (!digirig) return digirig.error();
        lead_in = std::move(*digirig);
    }
    std::vector<int16_t> samples = joined(std::move(lead_in.samples), std::move(*audio));
    (void)apply_tx_gain(samples, gain_db.value_or(0.0f));
    return request_for(std::move(samples), *channel, *output, lead_in.ptt_tone_hz);
}

}  // namespace modem
