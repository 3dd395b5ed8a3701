/*
 * Checks the two transmit roads, one building a frame's transmission and one building a test
 * signal's request, along with the PTT settings they read. Expected audio is built separately with
 * tx::build_samples and the txtest generators and compared sample for sample, so any change in
 * lead-in, gain or delay choice shows up as a mismatch. Every case routes channel 3 to output
 * device 5; only the PTT settings, gain, rate and message fields change between rows. Refusals are
 * checked by their exact texts, which differ between the two roads.
 */
#include "modem/tx_road.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tx/tx.h"
#include "txtest.h"

namespace {

using ipc::proto::ConfigurePtt;
using ipc::proto::TransmitFrame;
using ipc::proto::TransmitTestSignal;
using modem::AudioKeying;
using modem::PttConfig;
using ptt::PttMethod;
using Samples = std::vector<int16_t>;

constexpr char kPayload[] = "E2E test frame 00001";

// Channel 3 is routed to output device 5 with output_channel 1, the 1 expected in each OutputSpec
// below.
modem::ChannelConfig channel3() {
    modem::ChannelConfig c;
    c.channel = 3;
    c.output_device_id = 5;
    c.output_channel = 1;
    return c;
}

// A stereo soundcard as device 5. The rate is the one knob the tests turn, to try other rates and
// the rate limits.
modem::AudioConfig output5(uint32_t rate = 48000) {
    modem::AudioConfig a;
    a.device_id = 5;
    a.device_name = "plughw:1,0";
    a.source_type = modem::SourceType::Soundcard;
    a.sample_rate = rate;
    a.channels = 2;
    return a;
}

// Zero delays here mean none stored; the delay test shows that a zero is passed over for the next
// source.
ConfigurePtt ptt_message(const std::string& method, uint32_t ptt_method = 0,
                         uint32_t txdelay_ms = 0, uint32_t txtail_ms = 0) {
    ConfigurePtt p;
    p.set_channel(3);
    p.set_method(method);
    p.set_ptt_method(ptt_method);
    p.set_txdelay_ms(txdelay_ms);
    p.set_txtail_ms(txtail_ms);
    return p;
}

// The channel's PTT settings as the modem stores them from the message.
PttConfig ptt(const std::string& method, uint32_t ptt_method = 0) {
    return modem::fill_ptt_config(ptt_message(method, ptt_method));
}

TEST(PttConfigFill, TheMethodTextGivesTheDriversMethodAndTheAudioKeying) {
    struct Case {
        const char* method;
        uint32_t ptt_method;
        PttMethod kind;
        AudioKeying keying;
    };
    // The method text is matched exactly and case-sensitively, so capitals, a trailing space or a
    // prefix give Unknown. Only for android does ptt_method change the keying: 4 gives the vox
    // lead-in, and 3 or 0 give none. For vox and rigctld it changes nothing.
    const Case cases[] = {
        {"", 0, PttMethod::None, AudioKeying::None},
        {"none", 0, PttMethod::None, AudioKeying::None},
        {"vox", 0, PttMethod::Vox, AudioKeying::VoxLeadIn},
        {"vox", 4, PttMethod::Vox, AudioKeying::VoxLeadIn},
        {"digirig_tone", 0, PttMethod::DigirigTone, AudioKeying::KeyingTone},
        {"serial_rts", 0, PttMethod::SerialRts, AudioKeying::None},
        {"serial_dtr", 0, PttMethod::SerialDtr, AudioKeying::None},
        {"gpio", 0, PttMethod::Gpio, AudioKeying::None},
        {"cm108", 0, PttMethod::Cm108, AudioKeying::None},
        {"rigctld", 4, PttMethod::Rigctld, AudioKeying::None},
        {"android", 4, PttMethod::Android, AudioKeying::VoxLeadIn},
        {"android", 3, PttMethod::Android, AudioKeying::None},
        {"android", 0, PttMethod::Android, AudioKeying::None},
        {"VOX", 0, PttMethod::Unknown, AudioKeying::None},
        {"vox ", 0, PttMethod::Unknown, AudioKeying::None},
        {"Android", 4, PttMethod::Unknown, AudioKeying::None},
        {"digirig", 0, PttMethod::Unknown, AudioKeying::None},
        {"None", 0, PttMethod::Unknown, AudioKeying::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.method << "\" ptt_method " << c.ptt_method);
        EXPECT_EQ(ptt::parse_ptt_method(c.method), c.kind);
        // The other fields get fixed values, so each case also proves they are copied through
        // untouched whatever the method.
        ConfigurePtt message = ptt_message(c.method, c.ptt_method, 250, 40);
        message.set_device("/dev/ttyUSB0");
        message.set_gpio_pin(3);
        message.set_gpio_line(17);
        message.set_invert(true);
        const PttConfig config = modem::fill_ptt_config(message);
        // The text stays beside the method, for the lines that name it.
        EXPECT_EQ(config.driver, (ptt::PttSettings{c.kind, c.method, "/dev/ttyUSB0", 3, 17, true}));
        EXPECT_EQ(config.audio_keying, c.keying);
        EXPECT_EQ(config.txdelay_ms, 250u);
        EXPECT_EQ(config.txtail_ms, 40u);
    }
}

TransmitFrame frame(uint32_t txdelay = 0, uint32_t txtail = 0) {
    TransmitFrame f;
    f.set_channel(3);
    f.set_data(kPayload);
    f.set_txdelay_override_ms(txdelay);
    f.set_txtail_override_ms(txtail);
    return f;
}

// The expected frame audio. It defaults to the 300/100 ms delays the road uses when neither the
// frame nor the PTT settings give one.
Samples frame_audio(uint32_t rate, uint32_t txdelay = 300, uint32_t txtail = 100) {
    const std::string data = kPayload;
    return *tx::build_samples(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                              txdelay, txtail, rate, 1200, 1200, 2200);
}

Samples concat(Samples a, const Samples& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(FrameRoad, MethodAndGainGiveTheLeadInToneAndLevel) {
    struct Case {
        const char* name;
        std::optional<PttConfig> ptt;
        std::optional<float> gain_db;
        size_t samples;
        float peak_dbfs;
        float rms_dbfs;
        bool clipping;
        uint32_t tone_hz;
        Samples lead_in;  // what goes before the frame's own audio
    };
    // Both lead-ins last 500 ms at 48 kHz: a 1200 Hz tone for the vox-style lead-in, and 24000
    // zero samples before the digirig keying tone.
    const Samples mark_tone = *txtest::tone_samples(48000, 500, 1200.0f);
    const Samples silence(24000, 0);
    // Plain frame audio is 26240 samples at 48 kHz with a 300 ms delay and a 100 ms tail; a
    // lead-in adds 24000 samples, giving 50240. The vox tone raises both peak and RMS, the silence
    // before digirig audio lowers only RMS, and 12 dB pushes the peak to full scale and clips.
    const Case cases[] = {
        {"no ptt", std::nullopt, std::nullopt, 26240, -6.0233f, -9.0308f, false, 0, {}},
        {"none, 0 dB", ptt("none"), 0.0f, 26240, -6.0233f, -9.0308f, false, 0, {}},
        {"vox", ptt("vox"), std::nullopt, 50240, -4.4373f, -8.2337f, false, 0, mark_tone},
        {"digirig_tone", ptt("digirig_tone"), std::nullopt, 50240, -6.0233f, -11.8516f, false, 1200,
         silence},
        {"android 4", ptt("android", 4), std::nullopt, 50240, -4.4373f, -8.2337f, false, 0,
         mark_tone},
        {"android 3", ptt("android", 3), std::nullopt, 26240, -6.0233f, -9.0308f, false, 0, {}},
        {"serial_rts", ptt("serial_rts"), std::nullopt, 26240, -6.0233f, -9.0308f, false, 0, {}},
        {"gain 12", std::nullopt, 12.0f, 26240, -0.0003f, -1.0705f, true, 0, {}},
    };
    const modem::ChannelConfig channel = channel3();
    const modem::AudioConfig output = output5();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null PTT pointer is the no-ptt case, and it gives the same output as "none".
        auto built = modem::build_frame_transmission(frame(), &channel, &output,
                                                     c.ptt ? &*c.ptt : nullptr, c.gain_db);
        ASSERT_TRUE(built.ok()) << built.error_text();
        const modem::TxRequest& r = built->request;
        ASSERT_EQ(r.samples.size(), c.samples);
        EXPECT_NEAR(built->level.peak_dbfs, c.peak_dbfs, 1e-4);
        EXPECT_NEAR(built->level.rms_dbfs, c.rms_dbfs, 1e-4);
        EXPECT_EQ(built->clipping, c.clipping);
        EXPECT_EQ(r.output, (soundcard::OutputSpec{"plughw:1,0", 48000, 2, 1, c.tone_hz}));
        EXPECT_EQ(r.channel, 3u);
        EXPECT_EQ(r.sample_rate, 48000u);
        EXPECT_EQ(r.output_device_id, 5u);
        // Clipped audio is checked sample by sample in the next test instead.
        if (!c.clipping) {
            EXPECT_EQ(r.samples, concat(c.lead_in, frame_audio(48000)));
        }
    }
}

TEST(FrameRoad, PlusTwelveDecibelsClipsLinearlyAtFullScale) {
    const modem::ChannelConfig channel = channel3();
    const modem::AudioConfig output = output5();
    auto built = modem::build_frame_transmission(frame(), &channel, &output, nullptr, 12.0f);
    ASSERT_TRUE(built.ok());
    const Samples plain = frame_audio(48000);
    const Samples& loud = built->request.samples;
    ASSERT_EQ(loud.size(), plain.size());
    int peak = 0;
    for (size_t i = 0; i < plain.size(); ++i) {
        // 3.9810717 is 10^(12/20), the linear factor for +12 dB. Each sample is scaled, truncated
        // toward zero and held within ±32767, so -32768 never appears.
        const float v = 3.9810717f * static_cast<float>(plain[i]);
        const int expected = v > 32767.0f ? 32767 : v < -32767.0f ? -32767 : static_cast<int>(v);
        ASSERT_EQ(loud[i], expected) << i;
        peak = std::max(peak, std::abs(int{loud[i]}));
    }
    // A peak of exactly 32767 shows the clamp was reached, not just approached.
    EXPECT_EQ(peak, 32767);
}

TEST(FrameRoad, DelaysComeFromTheFrameThenThePttSettingsThenTheDefaults) {
    struct Case {
        uint32_t override_delay, override_tail;
        std::optional<std::pair<uint32_t, uint32_t>> stored;
        modem::TxDelays expected;
    };
    // Delay and tail are each chosen on their own: a nonzero frame override first, then a nonzero
    // stored value, then 300 and 100. So the row 20/0 with stored 500/200 gives a delay of 20 from
    // the frame and a tail of 200 from the settings.
    const Case cases[] = {
        {0, 0, std::nullopt, {300, 100}},
        {0, 0, std::pair{0u, 0u}, {300, 100}},
        {0, 0, std::pair{500u, 0u}, {500, 100}},
        {0, 0, std::pair{0u, 40u}, {300, 40}},
        {20, 0, std::pair{500u, 200u}, {20, 200}},
        {20, 10, std::pair{500u, 200u}, {20, 10}},
        {1, 1, std::nullopt, {1, 1}},
    };
    const modem::ChannelConfig channel = channel3();
    // 44100 Hz checks that the delays are turned into samples at the device's own rate.
    const modem::AudioConfig output = output5(44100);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.override_delay << "/" << c.override_tail);
        std::optional<PttConfig> stored;
        if (c.stored) {
            stored =
                modem::fill_ptt_config(ptt_message("none", 0, c.stored->first, c.stored->second));
        }
        const TransmitFrame f = frame(c.override_delay, c.override_tail);
        const PttConfig* p = stored ? &*stored : nullptr;
        // Both frame_delays alone and the built audio are checked, which shows the road uses the
        // delays that frame_delays picks.
        EXPECT_EQ(modem::frame_delays(f, p), c.expected);
        auto built = modem::build_frame_transmission(f, &channel, &output, p, std::nullopt);
        ASSERT_TRUE(built.ok());
        EXPECT_EQ(built->request.samples,
                  frame_audio(44100, c.expected.txdelay_ms, c.expected.txtail_ms));
    }
}

TEST(FrameRoad, DigirigToneAt44100HzLeadsWith22050ZeroSamples) {
    const modem::ChannelConfig channel = channel3();
    const modem::AudioConfig output = output5(44100);
    const PttConfig p = ptt("digirig_tone");
    auto built = modem::build_frame_transmission(frame(), &channel, &output, &p, std::nullopt);
    ASSERT_TRUE(built.ok());
    // 22050 zeros are the same 500 ms as 24000 zeros at 48 kHz, so the silence scales with the
    // rate.
    EXPECT_EQ(built->request.samples, concat(Samples(22050, 0), frame_audio(44100)));
    EXPECT_EQ(built->request.output.ptt_tone_hz, 1200u);
}

TEST(FrameRoad, RefusalsNameWhatIsMissingOrWrong) {
    struct Case {
        const char* name;
        bool channel;
        bool output;
        uint32_t rate;
        uint32_t txdelay;
        std::string error;
    };
    // The channel is checked before the output, and both before sample building, whose own errors
    // come back prefixed with "build_samples failed: ". The hour-long delay gives 3600000 ms × 48
    // = 172800000 samples, plus 4800 for the 100 ms tail and 7040 for the frame itself, 172811840
    // in all.
    const Case cases[] = {
        {"no channel", false, true, 48000, 0, "unknown channel 3"},
        {"no output", true, false, 48000, 0, "no audio config for output_device_id 5"},
        {"rate 0", true, true, 0, 0, "build_samples failed: sample rate must be non-zero"},
        {"rate above the limit", true, true, 4000000000u, 0,
         "build_samples failed: sample rate 4000000000 Hz above the limit of 384000 Hz"},
        {"rate just above", true, true, 384001, 0,
         "build_samples failed: sample rate 384001 Hz above the limit of 384000 Hz"},
        {"txdelay of an hour", true, true, 48000, 3600000,
         "build_samples failed: signal too long: 172811840 samples exceeds the limit of "
         "14400000"},
    };
    const modem::ChannelConfig channel = channel3();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const modem::AudioConfig output = output5(c.rate);
        // The 6 dB gain plays no part in these refusal texts.
        auto built =
            modem::build_frame_transmission(frame(c.txdelay), c.channel ? &channel : nullptr,
                                            c.output ? &output : nullptr, nullptr, 6.0f);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error_text(), c.error);
    }
    // The limit is inclusive: 384000 Hz itself builds normally.
    const modem::AudioConfig highest = output5(384000);
    auto built =
        modem::build_frame_transmission(frame(), &channel, &highest, nullptr, std::nullopt);
    ASSERT_TRUE(built.ok()) << built.error_text();
    EXPECT_EQ(built->request.samples, frame_audio(384000));
}

// In the cases below, kinds 0, 1 and 2 are CW, a single tone and alternating tones; every field is
// filled whatever the kind.
TransmitTestSignal test_signal(uint32_t kind) {
    TransmitTestSignal t;
    t.set_request_id(77);
    t.set_channel(3);
    t.set_kind(kind);
    t.set_callsign("N0CALL");
    t.set_cw_wpm(20);
    t.set_freq_a_hz(1000);
    t.set_freq_b_hz(2000);
    t.set_duration_ms(100);
    t.set_alt_period_ms(10);
    return t;
}

TEST(TestSignalRoad, EachKindAndMethodGivesItsSamplesAndTone) {
    struct Case {
        const char* name;
        TransmitTestSignal signal;
        std::optional<PttConfig> ptt;
        Samples expected;
        uint32_t tone_hz;
    };
    // A cw_wpm of 0 is run at 1 wpm, and the lowercase callsign gives the same audio as "E".
    TransmitTestSignal wpm0 = test_signal(0);
    wpm0.set_cw_wpm(0);
    wpm0.set_callsign("e");
    const Samples cw = *txtest::cw_samples("N0CALL", 48000, 20, 1000.0f);
    const Samples tone = *txtest::tone_samples(48000, 100, 1000.0f);
    // Unlike the frame road, vox adds no lead-in to a test signal; only digirig_tone adds its
    // 24000 zero samples and the 1200 Hz tone.
    const Case cases[] = {
        {"cw", test_signal(0), std::nullopt, cw, 0},
        {"cw at wpm 0 runs at 1", wpm0, std::nullopt, *txtest::cw_samples("E", 48000, 1, 1000.0f),
         0},
        {"tone", test_signal(1), std::nullopt, tone, 0},
        {"two tones", test_signal(2), std::nullopt,
         *txtest::alternating_samples(48000, 100, 10, 1000.0f, 2000.0f), 0},
        {"vox adds nothing", test_signal(1), ptt("vox"), tone, 0},
        {"digirig_tone keys the radio", test_signal(1), ptt("digirig_tone"),
         concat(Samples(24000, 0), tone), 1200},
    };
    const modem::ChannelConfig channel = channel3();
    const modem::AudioConfig output = output5();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto built = modem::build_test_signal_request(c.signal, &channel, &output,
                                                      c.ptt ? &*c.ptt : nullptr, std::nullopt);
        ASSERT_TRUE(built.ok()) << built.error_text();
        EXPECT_EQ(built->samples, c.expected);
        EXPECT_EQ(built->output, (soundcard::OutputSpec{"plughw:1,0", 48000, 2, 1, c.tone_hz}));
        EXPECT_EQ(built->channel, 3u);
        EXPECT_EQ(built->output_device_id, 5u);
    }

    auto quieter =
        modem::build_test_signal_request(test_signal(1), &channel, &output, nullptr, -6.0f);
    ASSERT_TRUE(quieter.ok());
    // The expected quieter tone is made with apply_tx_gain itself, which shows the road applies
    // the same gain; its return value is not needed here.
    Samples expected = tone;
    (void)modem::apply_tx_gain(expected, -6.0f);
    EXPECT_EQ(quieter->samples, expected);
}

TEST(TestSignalRoad, FailuresAnswerWithTheirTexts) {
    struct Case {
        const char* name;
        TransmitTestSignal signal;
        bool channel;
        bool output;
        uint32_t rate;
        std::string error;
    };
    TransmitTestSignal unencodable = test_signal(0);
    unencodable.set_callsign("@#!");
    TransmitTestSignal empty_callsign = test_signal(0);
    empty_callsign.set_callsign("");
    TransmitTestSignal unknown_channel = test_signal(1);
    unknown_channel.set_channel(99);
    TransmitTestSignal too_long = test_signal(1);
    too_long.set_duration_ms(400000);
    // These texts differ from the frame road's: they say "output device" instead of
    // "output_device_id", and sample errors carry no "build_samples failed" prefix. An unencodable
    // callsign and an empty one give the same refusal, and the rate is refused for CW as well as
    // for tones. A 400000 ms tone at 48 kHz is 19200000 samples, which is over the limit.
    const Case cases[] = {
        {"unknown channel", unknown_channel, false, true, 48000, "unknown channel 99"},
        {"no output", test_signal(1), true, false, 48000, "no audio config for output device 5"},
        {"unencodable callsign", unencodable, true, true, 48000, "callsign produced no CW symbols"},
        {"empty callsign", empty_callsign, true, true, 48000, "callsign produced no CW symbols"},
        {"kind 7", test_signal(7), true, true, 48000, "unknown test signal kind 7"},
        {"rate 0", test_signal(1), true, true, 0, "sample rate must be non-zero"},
        {"rate 0, cw", test_signal(0), true, true, 0, "sample rate must be non-zero"},
        {"rate above the limit", test_signal(1), true, true, 4000000000u,
         "sample rate 4000000000 Hz above the limit of 384000 Hz"},
        {"generator's own limit", too_long, true, true, 48000,
         "signal too long: 19200000 samples exceeds the limit of 14400000"},
    };
    const modem::ChannelConfig channel = channel3();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const modem::AudioConfig output = output5(c.rate);
        auto built =
            modem::build_test_signal_request(c.signal, c.channel ? &channel : nullptr,
                                             c.output ? &output : nullptr, nullptr, std::nullopt);
        ASSERT_FALSE(built.ok());
        EXPECT_EQ(built.error_text(), c.error);
    }
}

}  // namespace
