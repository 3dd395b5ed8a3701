/*
 * Tests how configure requests become channel and audio records: through the plain field structs
 * and through the protobuf messages, the settings-text parsers, gain clamping, and the extra
 * demodulator records derived from a channel. Most tests start from a default message and a
 * default record, apply the same edits to both, and compare whole records, so a change to any
 * field the case did not mention also fails. The channel, audio and kind rules are checked against
 * both input forms, and `extra_demod_configs` is checked by giving the expected tones of each
 * extra record in order.
 */
#include "modem/config.h"
#include "modem/config_proto.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using modem::ChannelConfig;
using modem::ConfigureChannelFields;
using modem::DemodEnsemble;
using modem::ModemType;
using modem::SourceType;

// An all-default message must give exactly the default record, and `default_channel_config()` must
// agree with a default-constructed `ChannelConfig`. The per-field checks come first so that a
// failure names the field that differs.
TEST(ChannelConfigFill, AllDefaultFieldsGiveTheDefaultRecord) {
    ChannelConfig c = modem::fill_channel_config(ConfigureChannelFields{});
    EXPECT_EQ(c.channel, 0u);
    EXPECT_EQ(c.modem_type, ModemType::Afsk);
    EXPECT_EQ(c.demod_ensemble, DemodEnsemble::Triple);
    EXPECT_EQ(c.num_slicers, 1u);
    EXPECT_FALSE(c.profile_b);
    EXPECT_EQ(c.fix_bits, 0);
    EXPECT_EQ(c.baud, 1200u);
    EXPECT_EQ(c.mark_freq, 1200u);
    EXPECT_EQ(c.space_freq, 2200u);
    EXPECT_EQ(c.num_decoders, 1u);
    EXPECT_EQ(c.decoder_offset, 0);
    EXPECT_EQ(c.input_device_id, 0u);
    EXPECT_EQ(c.input_channel, 0u);
    EXPECT_EQ(c.output_device_id, 0u);
    EXPECT_EQ(c.output_channel, 0u);
    EXPECT_EQ(c, modem::default_channel_config());
    EXPECT_EQ(c, ChannelConfig{});
}

// Each row changes some message fields and states the fields of the record that
// must differ from the default record; every other field must stay default.
struct FillCase {
    // Printed with a failing comparison to tell which row broke.
    const char* name;
    // Edits a default message before it is filled.
    std::function<void(ConfigureChannelFields&)> message;
    // Edits a default record into the expected result. An empty lambda means the message must
    // leave the record at its default.
    std::function<void(ChannelConfig&)> expected;
};

// Every row runs from a fresh default message and record, so rows cannot leak into each other. The
// full-record equality also proves that the untouched fields stayed default.
TEST(ChannelConfigFill, FieldRules) {
    const std::vector<FillCase> cases = {
        {"channel copied", [](auto& m) { m.channel = 7; }, [](auto& c) { c.channel = 7; }},
        {"modem_type parsed", [](auto& m) { m.modem_type = "psk"; },
         [](auto& c) { c.modem_type = ModemType::Psk; }},
        {"modem_type in capitals names no family", [](auto& m) { m.modem_type = "PSK"; },
         [](auto& c) { c.modem_type = ModemType::Unknown; }},
        {"ensemble parsed", [](auto& m) { m.demod_ensemble = "dual"; },
         [](auto& c) { c.demod_ensemble = DemodEnsemble::Dual; }},
        {"unknown ensemble is a single demodulator", [](auto& m) { m.demod_ensemble = "quad"; },
         [](auto& c) { c.demod_ensemble = DemodEnsemble::Single; }},
        {"slicers copied, no upper bound", [](auto& m) { m.num_slicers = 12; },
         [](auto& c) { c.num_slicers = 12; }},
        {"profile B", [](auto& m) { m.profile = "B"; }, [](auto& c) { c.profile_b = true; }},
        {"profile b", [](auto& m) { m.profile = "b"; }, [](auto& c) { c.profile_b = true; }},
        {"profile two letters", [](auto& m) { m.profile = "BB"; }, [](auto&) {}},
        {"profile trailing blank", [](auto& m) { m.profile = "B "; }, [](auto&) {}},
        {"profile A", [](auto& m) { m.profile = "A"; }, [](auto&) {}},
        {"fix_bits single", [](auto& m) { m.fix_bits = "single"; },
         [](auto& c) { c.fix_bits = 1; }},
        {"fix_bits double", [](auto& m) { m.fix_bits = "double"; },
         [](auto& c) { c.fix_bits = 2; }},
        {"fix_bits capitals", [](auto& m) { m.fix_bits = "DOUBLE"; }, [](auto&) {}},
        {"fix_bits capital initial", [](auto& m) { m.fix_bits = "Single"; }, [](auto&) {}},
        {"fix_bits none", [](auto& m) { m.fix_bits = "none"; }, [](auto&) {}},
        {"baud alone", [](auto& m) { m.baud = 300; }, [](auto& c) { c.baud = 300; }},
        {"tones alone",
         [](auto& m) {
             // Mark and space are copied as given, even this close together. No check ties them to
             // each other or to the baud.
             m.mark_freq = 1600;
             m.space_freq = 1800;
         },
         [](auto& c) {
             c.mark_freq = 1600;
             c.space_freq = 1800;
         }},
        {"space alone", [](auto& m) { m.space_freq = 2400; }, [](auto& c) { c.space_freq = 2400; }},
        {"decoders copied", [](auto& m) { m.num_decoders = 3; },
         [](auto& c) { c.num_decoders = 3; }},
        {"negative offset copied", [](auto& m) { m.decoder_offset = -25; },
         [](auto& c) { c.decoder_offset = -25; }},
        {"input device given",
         [](auto& m) {
             // A non-zero `input_device_id` wins. `device_id` and `audio_channel` are ignored, and
             // `input_channel` is kept.
             m.input_device_id = 5;
             m.input_channel = 1;
             m.device_id = 2;
             m.audio_channel = 0;
         },
         [](auto& c) {
             c.input_device_id = 5;
             c.input_channel = 1;
         }},
        {"input device 0 falls back to device_id and audio_channel",
         [](auto& m) {
             // With `input_device_id` 0, both input fields are taken from the fallback pair. The
             // device becomes 2 from `device_id`, and the channel becomes 1 from `audio_channel`,
             // so the given `input_channel` of 3 is dropped.
             m.input_device_id = 0;
             m.input_channel = 3;
             m.device_id = 2;
             m.audio_channel = 1;
         },
         [](auto& c) {
             c.input_device_id = 2;
             c.input_channel = 1;
         }},
        {"output copied",
         [](auto& m) {
             m.output_device_id = 4;
             m.output_channel = 1;
         },
         [](auto& c) {
             c.output_device_id = 4;
             c.output_channel = 1;
         }},
        {"fx25 and il2p have no effect",
         [](auto& m) {
             // Both encode flags are set, yet the record must equal the default, because the
             // record has no field for them.
             m.fx25_encode = true;
             m.il2p_encode = true;
         },
         [](auto&) {}},
    };
    // Each row gets a fresh message and a fresh expected record. The row's name is streamed into
    // the failure text.
    for (const auto& tc : cases) {
        ConfigureChannelFields m;
        tc.message(m);
        ChannelConfig expected;
        tc.expected(expected);
        EXPECT_EQ(modem::fill_channel_config(m), expected) << tc.name;
    }
}

// `defaults()` and filling an empty message differ. `defaults()` supplies soundcard, `s16le`,
// 44100 Hz and mono, while the fill stores empty texts and zeros unchanged, as checked below.
TEST(AudioConfigFill, DefaultsAndCopies) {
    modem::AudioConfig d = modem::AudioConfig::defaults();
    EXPECT_EQ(d.device_name, "");
    EXPECT_EQ(d.source_type, SourceType::Soundcard);
    EXPECT_EQ(d.source_type_text, "soundcard");
    EXPECT_EQ(d.format, "s16le");
    EXPECT_EQ(d.device_id, 0u);
    EXPECT_EQ(d.sample_rate, 44100u);
    EXPECT_EQ(d.channels, 1u);
    EXPECT_EQ(d.gain_db, 0.0f);

    // A message's texts and zeros are stored as they are, without defaults.
    modem::AudioConfig empty = modem::fill_audio_config(modem::ConfigureAudioFields{});
    EXPECT_EQ(empty.source_type, SourceType::Unknown);
    EXPECT_EQ(empty.source_type_text, "");
    EXPECT_EQ(empty.format, "");
    EXPECT_EQ(empty.sample_rate, 0u);
    EXPECT_EQ(empty.channels, 0u);

    modem::AudioConfig a =
        modem::fill_audio_config(modem::ConfigureAudioFields{.device_id = 3,
                                                             .device_name = "hw:1,0",
                                                             .sample_rate = 48000,
                                                             .channels = 2,
                                                             .source_type = "flac_fast",
                                                             .format = "f32le",
                                                             .gain_db = 20.0f});
    EXPECT_EQ(a.device_id, 3u);
    EXPECT_EQ(a.device_name, "hw:1,0");
    EXPECT_EQ(a.sample_rate, 48000u);
    EXPECT_EQ(a.channels, 2u);
    EXPECT_EQ(a.source_type, SourceType::FlacFast);
    EXPECT_EQ(a.source_type_text, "flac_fast");
    EXPECT_EQ(a.format, "f32le");
    // The message asked for 20 dB, which is clamped to the 12 dB ceiling, as in `GainClamp`.
    EXPECT_EQ(a.gain_db, 12.0f);
}

// Gain is clamped to the range from -60 to 12 dB. Values at either bound pass unchanged,
// infinities go to the nearest bound, and 12.001 becomes 12.
TEST(GainClamp, LimitsAndNan) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const struct {
        float in;
        float out;
    } cases[] = {
        {20.0f, 12.0f}, {-100.0f, -60.0f}, {-60.0f, -60.0f}, {12.0f, 12.0f},   {3.5f, 3.5f},
        {inf, 12.0f},   {-inf, -60.0f},    {0.0f, 0.0f},     {12.001f, 12.0f},
    };
    // The input value is streamed into the failure text, since the table rows have no names.
    for (const auto& c : cases) EXPECT_EQ(modem::clamp_gain_db(c.in), c.out) << c.in;
    // NaN compares unequal even to itself, so it cannot sit in the equality table. It must come
    // out as 0, both directly and through `fill_audio_config`.
    EXPECT_EQ(modem::clamp_gain_db(std::nanf("")), 0.0f);
    modem::ConfigureAudioFields nan_gain;
    nan_gain.gain_db = std::nanf("");
    EXPECT_EQ(modem::fill_audio_config(nan_gain).gain_db, 0.0f);
}

// A settings text and the kind it must give.
template <class Kind>
struct NamedKind {
    // The exact settings text passed to the parser, blanks and case included.
    const char* text;
    Kind kind;
};

// Runs one parser over every row and quotes the text in a failure, so leading and trailing blanks
// are visible. The rows at 207 and 219 are braced lists, which give no type to deduce `Kind` from,
// so they name it explicitly. At 233 the typed vector lets it be deduced.
template <class Kind>
void expect_kinds(Kind (*parse)(std::string_view), const std::vector<NamedKind<Kind>>& cases) {
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.kind) << '"' << c.text << '"';
}

// The texts that name a kind compare exactly: any other text, a capital or a
// blank included, gives the fallback.
TEST(SettingsTexts, EachKnownTextGivesItsKindAndAnyOtherTheFallback) {
    // The empty text gives `Afsk`, and three different texts map to `Fsk9600`. Any other text,
    // including a case or blank variant of a known one, gives `Unknown`.
    expect_kinds<ModemType>(modem::parse_modem_type, {{"", ModemType::Afsk},
                                                      {"afsk", ModemType::Afsk},
                                                      {"9600", ModemType::Fsk9600},
                                                      {"baseband", ModemType::Fsk9600},
                                                      {"scramble", ModemType::Fsk9600},
                                                      {"psk", ModemType::Psk},
                                                      {"AFSK", ModemType::Unknown},
                                                      {"Psk", ModemType::Unknown},
                                                      {"9600 ", ModemType::Unknown},
                                                      {" afsk", ModemType::Unknown},
                                                      {"base band", ModemType::Unknown},
                                                      {"fsk", ModemType::Unknown}});
    // Here the fallback is `Single`, not an unknown kind, while the empty text gives `Triple`. So
    // "Triple" in capitals ends up at `Single`.
    expect_kinds<DemodEnsemble>(modem::parse_demod_ensemble, {{"", DemodEnsemble::Triple},
                                                              {"triple", DemodEnsemble::Triple},
                                                              {"dual", DemodEnsemble::Dual},
                                                              {"single", DemodEnsemble::Single},
                                                              {"Triple", DemodEnsemble::Single},
                                                              {"dual ", DemodEnsemble::Single},
                                                              {"quad", DemodEnsemble::Single}});
    // Unlike the modem type, an empty source text gives `Unknown`.
    const std::vector<NamedKind<SourceType>> source_types = {
        {"soundcard", SourceType::Soundcard}, {"flac", SourceType::Flac},
        {"flac_fast", SourceType::FlacFast},  {"stdin", SourceType::Stdin},
        {"sdr_udp", SourceType::SdrUdp},      {"", SourceType::Unknown},
        {"Soundcard", SourceType::Unknown},   {"flac-fast", SourceType::Unknown},
        {"stdin ", SourceType::Unknown},      {"udp", SourceType::Unknown},
    };
    expect_kinds(modem::parse_source_type, source_types);
    // Each text is also run through `fill_audio_config`. The original text must be kept even when
    // it parsed to `Unknown`.
    for (const auto& c : source_types) {
        // The text stays beside the kind, for the line that names it.
        modem::ConfigureAudioFields fields;
        fields.source_type = c.text;
        const modem::AudioConfig a = modem::fill_audio_config(fields);
        EXPECT_EQ(a.source_type, c.kind) << '"' << c.text << '"';
        EXPECT_EQ(a.source_type_text, c.text);
    }
}

// The protobuf overloads must follow the same rules as the field structs. An empty message gives
// the default record.
TEST(ConfigFromMessages, SameRulesAsTheFieldValues) {
    EXPECT_EQ(modem::fill_channel_config(ipc::proto::ConfigureChannel{}),
              modem::default_channel_config());

    ipc::proto::ConfigureChannel channel;
    channel.set_channel(9);
    // `input_device_id` is left unset, so the fallback applies. The input device becomes 2 from
    // `device_id`, the input channel becomes 1 from `audio_channel`, and `set_input_channel(3)` is
    // dropped.
    channel.set_device_id(2);
    channel.set_audio_channel(1);
    channel.set_input_channel(3);
    channel.set_baud(300);
    channel.set_space_freq(1800);
    channel.set_modem_type("psk");
    channel.set_profile("b");
    channel.set_num_slicers(5);
    channel.set_fix_bits("single");
    channel.set_num_decoders(3);
    channel.set_decoder_offset(-40);
    channel.set_output_device_id(4);
    channel.set_output_channel(1);
    channel.set_demod_ensemble("dual");
    ChannelConfig expected;
    expected.channel = 9;
    expected.input_device_id = 2;
    expected.input_channel = 1;
    expected.baud = 300;
    expected.space_freq = 1800;
    expected.modem_type = ModemType::Psk;
    expected.profile_b = true;
    expected.num_slicers = 5;
    expected.fix_bits = 1;
    expected.num_decoders = 3;
    expected.decoder_offset = -40;
    expected.output_device_id = 4;
    expected.output_channel = 1;
    expected.demod_ensemble = DemodEnsemble::Dual;
    EXPECT_EQ(modem::fill_channel_config(channel), expected);
    // Once a non-zero `input_device_id` is set, `input_channel` 3 is used instead of
    // `audio_channel`.
    channel.set_input_device_id(6);
    EXPECT_EQ(modem::fill_channel_config(channel).input_device_id, 6u);
    EXPECT_EQ(modem::fill_channel_config(channel).input_channel, 3u);

    ipc::proto::ConfigureAudio audio;
    audio.set_device_id(1);
    audio.set_device_name("plughw:1,0");
    audio.set_sample_rate(48000);
    audio.set_channels(2);
    audio.set_source_type("soundcard");
    audio.set_format("s16le");
    // A gain of -100 dB is clamped to the -60 dB floor, as in `GainClamp`.
    audio.set_gain_db(-100.0f);
    modem::AudioConfig a = modem::fill_audio_config(audio);
    EXPECT_EQ(a.device_id, 1u);
    EXPECT_EQ(a.device_name, "plughw:1,0");
    EXPECT_EQ(a.sample_rate, 48000u);
    EXPECT_EQ(a.channels, 2u);
    EXPECT_EQ(a.source_type, SourceType::Soundcard);
    EXPECT_EQ(a.source_type_text, "soundcard");
    EXPECT_EQ(a.format, "s16le");
    EXPECT_EQ(a.gain_db, -60.0f);
    // An empty audio message and empty audio fields must fill to the same record, so both stay
    // free of defaults.
    EXPECT_EQ(modem::fill_audio_config(ipc::proto::ConfigureAudio{}),
              modem::fill_audio_config(modem::ConfigureAudioFields{}));
}

}  // namespace

namespace {

// The tones of each extra demodulator, in order.
struct ExtraCase {
    // Printed through `SCOPED_TRACE`.
    const char* name;
    // Parsed with `parse_modem_type`, so a text like "AFSK" yields `Unknown`.
    std::string modem_type;
    uint32_t mark, space, num_decoders;
    // Signed, so that the extra tones can move down as well as up.
    int32_t offset;
    // The expected (mark, space) pair of each extra record, in order. It is empty when no extras
    // are expected.
    std::vector<std::pair<uint32_t, uint32_t>> tones;
};

// With `n` decoders, `n - 1` extra records are expected, capped at 31. For `afsk`, extra `k`
// shifts both tones by `k` times the offset. Any other type, `Unknown` included, gives unshifted
// copies. An offset of 0, or a single decoder, gives no extras, as shown for `afsk`.
TEST(ExtraDemodConfigs, OffsetsOnlyAfskTonesAndLimitsTheCount) {
    std::vector<std::pair<uint32_t, uint32_t>> forty;
    // Thirty-one pairs, matching the cap: extra `i` sits at `1200 + 10*i` and `2200 + 10*i`.
    for (uint32_t i = 1; i <= 31; ++i) forty.emplace_back(1200 + 10 * i, 2200 + 10 * i);
    // A worked example: with offset -100 and 3 decoders, the extras are 1100/2100 and then
    // 1000/2000. A mark of 50 minus 100 wraps in `uint32_t` to 4294967246 (2^32 - 50), while the
    // space goes from 2200 to 2100.
    const std::vector<ExtraCase> cases = {
        {"negative offset lowers both tones",
         "afsk",
         1200,
         2200,
         3,
         -100,
         {{1100, 2100}, {1000, 2000}}},
        {"psk gets unchanged copies", "psk", 1200, 2200, 3, -100, {{1200, 2200}, {1200, 2200}}},
        {"modem type compared exactly", "AFSK", 1200, 2200, 2, 50, {{1200, 2200}}},
        {"offset 0 gives none", "afsk", 1200, 2200, 3, 0, {}},
        {"one decoder gives none", "afsk", 1200, 2200, 1, 100, {}},
        {"below zero wraps", "afsk", 50, 2200, 2, -100, {{4294967246u, 2100}}},
        {"forty decoders give 31 extras", "afsk", 1200, 2200, 40, 10, forty},
    };
    for (const ExtraCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Channel 4 is set so that the comparison also shows that the extras keep the channel and
        // every other field of the source.
        ChannelConfig cfg;
        cfg.channel = 4;
        cfg.modem_type = modem::parse_modem_type(c.modem_type);
        cfg.mark_freq = c.mark;
        cfg.space_freq = c.space;
        cfg.num_decoders = c.num_decoders;
        cfg.decoder_offset = c.offset;
        const std::vector<ChannelConfig> extras = modem::extra_demod_configs(cfg);
        // This is an `ASSERT` rather than an `EXPECT`, so the loop below never indexes `c.tones`
        // out of range.
        ASSERT_EQ(extras.size(), c.tones.size());
        for (size_t i = 0; i < extras.size(); ++i) {
            // The expected record is the source record with only the two tones replaced.
            ChannelConfig expected = cfg;
            expected.mark_freq = c.tones[i].first;
            expected.space_freq = c.tones[i].second;
            // Extras are numbered from 1 in the message, matching the shift multiple `k`.
            EXPECT_EQ(extras[i], expected) << "extra " << i + 1;
        }
    }
}

}  // namespace
