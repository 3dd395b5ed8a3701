/*
 * Turns the raw field values of ConfigureChannel and ConfigureAudio into stored settings. Kind
 * texts map to enums by exact match, and a channel's zero numeric fields take defaults. Audio
 * fields are copied as received except the gain, which is clamped. extra_demod_configs derives the
 * offset demodulators' settings from a filled channel. AudioConfig::defaults stands in for a
 * device that was never configured.
 */
#include "modem/config.h"

#include <algorithm>
#include <cmath>

namespace modem {

namespace {

constexpr uint32_t kDefaultBaud = 1200;
constexpr uint32_t kDefaultMarkHz = 1200;
constexpr uint32_t kDefaultSpaceHz = 2200;
constexpr float kMinGainDb = -60.0f;
constexpr float kMaxGainDb = 12.0f;

// Zero means "left out", so a channel cannot be set to baud 0, mark 0 or space 0: each becomes its
// default.
uint32_t or_default(uint32_t value, uint32_t fallback) {
    return value == 0 ? fallback : value;
}

// Any other text gives level 0, including the empty one and differently cased ones such as
// "Single".
uint8_t repair_level(const std::string& fix_bits) {
    if (fix_bits == "single") return 1;
    if (fix_bits == "double") return 2;
    return 0;
}

}  // namespace

ModemType parse_modem_type(std::string_view text) {
    if (text.empty() || text == "afsk") return ModemType::Afsk;
    if (text == "9600" || text == "baseband" || text == "scramble") return ModemType::Fsk9600;
    if (text == "psk") return ModemType::Psk;
    return ModemType::Unknown;
}

DemodEnsemble parse_demod_ensemble(std::string_view text) {
    // A missing ensemble means Triple, but an unrecognised text falls to Single.
    if (text.empty() || text == "triple") return DemodEnsemble::Triple;
    if (text == "dual") return DemodEnsemble::Dual;
    return DemodEnsemble::Single;
}

SourceType parse_source_type(std::string_view text) {
    if (text == "soundcard") return SourceType::Soundcard;
    if (text == "flac") return SourceType::Flac;
    if (text == "flac_fast") return SourceType::FlacFast;
    if (text == "stdin") return SourceType::Stdin;
    if (text == "sdr_udp") return SourceType::SdrUdp;
    return SourceType::Unknown;
}

ChannelConfig fill_channel_config(const ConfigureChannelFields& f) {
    ChannelConfig c;
    c.channel = f.channel;
    c.modem_type = parse_modem_type(f.modem_type);
    c.demod_ensemble = parse_demod_ensemble(f.demod_ensemble);
    c.num_slicers = or_default(f.num_slicers, 1);
    // Only "B" or "b" selects profile B. Any other text leaves profile_b false.
    c.profile_b = f.profile == "B" || f.profile == "b";
    c.fix_bits = repair_level(f.fix_bits);
    c.baud = or_default(f.baud, kDefaultBaud);
    c.mark_freq = or_default(f.mark_freq, kDefaultMarkHz);
    c.space_freq = or_default(f.space_freq, kDefaultSpaceHz);
    c.num_decoders = or_default(f.num_decoders, 1);
    c.decoder_offset = f.decoder_offset;
    // Device and channel are chosen together by the one test on input_device_id.
    if (f.input_device_id != 0) {
        c.input_device_id = f.input_device_id;
        c.input_channel = f.input_channel;
    } else {
        c.input_device_id = f.device_id;
        c.input_channel = f.audio_channel;
    }
    c.output_device_id = f.output_device_id;
    c.output_channel = f.output_channel;
    return c;
}

ChannelConfig default_channel_config() {
    return fill_channel_config(ConfigureChannelFields{});
}

std::vector<ChannelConfig> extra_demod_configs(const ChannelConfig& cfg) {
    std::vector<ChannelConfig> extras;
    if (cfg.num_decoders < 2 || cfg.decoder_offset == 0) return extras;
    // With num_decoders 40, count is 31, so 32 demodulators run in all, the main one included.
    const uint32_t count = std::min(cfg.num_decoders, kMaxDecoders) - 1;
    const bool shift_tones = cfg.modem_type == ModemType::Afsk;
    // The offset's two's-complement bits: unsigned products wrap as the
    // signed ones would, without overflow.
    const uint32_t step = static_cast<uint32_t>(cfg.decoder_offset);
    extras.reserve(count);
    // For an Afsk channel with num_decoders 3 and offset 50, the copies get marks 1250 and 1300.
    // With offset -50, step is 4294967246, and 1200 plus step wraps to 1150.
    for (uint32_t i = 1; i <= count; ++i) {
        ChannelConfig& extra = extras.emplace_back(cfg);
        if (shift_tones) {
            extra.mark_freq += i * step;
            extra.space_freq += i * step;
        }
    }
    return extras;
}

AudioConfig AudioConfig::defaults() {
    AudioConfig a;
    a.source_type = SourceType::Soundcard;
    a.source_type_text = "soundcard";
    a.format = "s16le";
    a.sample_rate = 44100;
    a.channels = 1;
    return a;
}

// No defaults are applied here. A sample_rate of 0 reaches spawn_source, where stdin and sdr_udp
// sources refuse it.
AudioConfig fill_audio_config(const ConfigureAudioFields& f) {
    AudioConfig a;
    a.device_name = f.device_name;
    a.source_type = parse_source_type(f.source_type);
    a.source_type_text = f.source_type;
    a.format = f.format;
    a.device_id = f.device_id;
    a.sample_rate = f.sample_rate;
    a.channels = f.channels;
    a.gain_db = clamp_gain_db(f.gain_db);
    return a;
}

float clamp_gain_db(float gain_db) {
    // A NaN gain would otherwise reach the float-to-sample conversions.
    if (std::isnan(gain_db)) return 0.0f;
    // For example, -100 gives -60, 20 gives 12, and -3.5 is returned unchanged.
    if (gain_db < kMinGainDb) return kMinGainDb;
    if (gain_db > kMaxGainDb) return kMaxGainDb;
    return gain_db;
}

}  // namespace modem
