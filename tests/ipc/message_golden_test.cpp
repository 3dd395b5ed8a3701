// The wire form of the message set, pinned byte by byte: one message of every
// kind with every field set, its encoding written out here by hand. A changed
// field number or type in the schema breaks every parent, and fails here.
//
// Each key is (field number << 3) | wire type, as a varint: wire type 0 for
// varints (uint32, uint64, int32, bool), 2 for length-delimited fields (texts,
// bytes, messages, packed repeated fields), 5 for 32-bit floats (little-endian).
// The envelope holds the payload as field 1 to 22 (6 and 18 unused).

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "ipc/message_codec.h"
#include "support/hex.h"

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;
using ipc::proto::IpcMessage;
using test_support::from_hex;
using test_support::to_hex;

// One row of the golden table: which payload it fills, how to build the message, and the bytes
// that message must encode to. The coverage test also relies on `kind` matching an envelope field
// name exactly.
struct Golden {
    const char* kind;  // the payload's field name in the envelope
    // Builds a new message on each call, so every test gets its own copy. The coverage test calls
    // it a second time for the same row.
    std::function<IpcMessage()> message;
    // Bytes written as two-digit hex pairs separated by spaces. The adjacent literals in each row
    // join into one string, and `from_hex` turns that string into the byte vector the test
    // compares against.
    std::string hex;
};

// GoogleTest calls this overload to print a parameter in test output. Printing only `kind` keeps
// the `std::function` member out of failure messages.
void PrintTo(const Golden& g, std::ostream* os) {
    *os << g.kind;
}

// A function-local static is built once, on first use. Both the parameterized instantiation and
// the coverage test read the same table through this function.
const std::vector<Golden>& goldens() {
    // In every row's hex, a payload's length byte is the sum of the field bytes listed under it.
    // For received_frame: 2+2+2+6+2+5+5+5+8+10 = 47 = 0x2f. A field that gains or loses a byte
    // therefore changes the length line as well.
    static const std::vector<Golden> table = {
        {"received_frame",
         [] {
             IpcMessage m;
             // The first byte of the row, 0a, is the envelope key: (1 << 3) | 2. That is field 1,
             // length-delimited.
             auto* f = m.mutable_received_frame();
             f->set_channel(1);
             f->set_subchan(2);
             f->set_slice(3);
             // The length-taking constructor keeps all four bytes. A plain C-string would end at
             // the leading \x00 and give an empty value. The value also mixes in bytes above 0x7f.
             f->set_data(std::string("\x00\x82\xff\x7e", 4));
             f->set_quality(83);
             // Floats go out as their four IEEE bytes, low byte first. -6.0 is 0xc0c00000, so it
             // is written 00 00 c0 c0 after key 0x35 (6 << 3 | 5).
             f->set_audio_level_mark(-6.0f);
             f->set_audio_level_space(-9.0f);
             f->set_speed_error(1.25f);
             f->set_retry("single");
             // This value needs 61 bits. That takes nine 7-bit varint groups, which is why its hex
             // line has nine bytes after the key.
             f->set_timestamp_ns(1765360000123456789u);
             return m;
         },
         "0a 2f"                            // payload 1 ReceivedFrame, 47 bytes
         "08 01"                            // 1 channel = 1
         "10 02"                            // 2 subchan = 2
         "18 03"                            // 3 slice = 3
         "22 04 00 82 ff 7e"                // 4 data, bytes
         "28 53"                            // 5 quality = 83
         "35 00 00 c0 c0"                   // 6 audio_level_mark = -6.0
         "3d 00 00 10 c1"                   // 7 audio_level_space = -9.0
         "45 00 00 a0 3f"                   // 8 speed_error = 1.25
         "4a 06 73 69 6e 67 6c 65"          // 9 retry = "single"
         "50 95 9a ab e0 91 b2 f4 bf 18"},  // 10 timestamp_ns = 1765360000123456789
        {"dcd_change",
         [] {
             IpcMessage m;
             auto* d = m.mutable_dcd_change();
             d->set_channel(4);
             d->set_subchan(1);
             d->set_slice(8);
             // A true bool encodes as a single varint byte 01.
             d->set_detected(true);
             d->set_timestamp_ns(1765360000000000001u);
             return m;
         },
         "12 12"                            // payload 2 DcdChange, 18 bytes
         "08 04"                            // 1 channel = 4
         "10 01"                            // 2 subchan = 1
         "18 08"                            // 3 slice = 8
         "20 01"                            // 4 detected = true
         "28 81 80 bc a5 91 b2 f4 bf 18"},  // 5 timestamp_ns = 1765360000000000001
        {"status_update",
         [] {
             IpcMessage m;
             auto* s = m.mutable_status_update();
             s->set_channel(2);
             // 123456789012 lies between 2^36 and 2^37. Its 37 bits take six varint bytes, and the
             // value does not fit in 32 bits.
             s->set_rx_frames(123456789012u);
             s->set_rx_bad_fcs(7);
             s->set_tx_frames(300);
             // 65536 = 2^16. The two low 7-bit groups are zero, written 80 80 with the
             // continuation bit set, and the last group is 2^16 >> 14 = 4. That gives 80 80 04.
             s->set_dcd_transitions(65536);
             s->set_audio_level_mark(0.5f);
             s->set_audio_level_space(0.25f);
             s->set_audio_level_peak(0.75f);
             s->set_dcd_state(true);
             s->set_shutdown_complete(true);
             s->set_timestamp_ns(1765360000987654321u);
             return m;
         },
         "1a 2f"                            // payload 3 StatusUpdate, 47 bytes
         "08 02"                            // 1 channel = 2
         "10 94 b4 e4 f4 cb 03"             // 2 rx_frames = 123456789012
         "18 07"                            // 3 rx_bad_fcs = 7
         "20 ac 02"                         // 4 tx_frames = 300
         "28 80 80 04"                      // 5 dcd_transitions = 65536
         "35 00 00 00 3f"                   // 6 audio_level_mark = 0.5
         "3d 00 00 80 3e"                   // 7 audio_level_space = 0.25
         "45 00 00 40 3f"                   // 8 audio_level_peak = 0.75
         "48 01"                            // 9 dcd_state = true
         "50 01"                            // 10 shutdown_complete = true
         "58 b1 d1 b5 fc 94 b2 f4 bf 18"},  // 11 timestamp_ns = 1765360000987654321
        {"modem_ready",
         [] {
             IpcMessage m;
             // The second `mutable_modem_ready()` call on the next line returns the same
             // submessage, so setting `pid` there keeps this `version`.
             m.mutable_modem_ready()->set_version("v0.1.0-abc1234");
             // 2^32 - 1 is the largest value that fits in 32 bits. Its 32 bits take four full
             // groups of ff, and the remaining 4 high bits give 0f.
             m.mutable_modem_ready()->set_pid(4294967295u);
             return m;
         },
         "22 16"                                            // payload 4 ModemReady, 22 bytes
         "0a 0e 76 30 2e 31 2e 30 2d 61 62 63 31 32 33 34"  // 1 version = "v0.1.0-abc1234"
         "10 ff ff ff ff 0f"},                              // 2 pid = 4294967295
        {"audio_device_list",
         [] {
             IpcMessage m;
             auto* list = m.mutable_audio_device_list();
             list->set_request_id(7);
             auto* d = list->add_devices();
             // The two bytes c3 9c are the UTF-8 form of the character the hex comment shows. The
             // length prefix counts bytes, not characters: 10 ASCII bytes plus these 2 give 0x0c.
             d->set_name("USB Audio \xc3\x9c");
             d->set_stable_id("hw:1,0");
             d->set_kind(2);
             // The repeated numbers are packed: one key, one length, then the varints back to
             // back. 44100 and 48000 take three bytes each, so the length is 6.
             d->add_sample_rates(44100);
             d->add_sample_rates(48000);
             d->add_channel_counts(1);
             d->add_channel_counts(2);
             d->set_host_api("Alsa");
             d->set_is_default(true);
             d->set_description("C-Media");
             d->set_recommended(true);
             d->set_audio_enhancements_enabled(true);
             // Only the name of the second device is set. The coverage check looks inside only the
             // first element of a repeated message field, so the other fields of this record may
             // stay at zero.
             list->add_devices()->set_name("b");
             return m;
         },
         "2a 42"                                      // payload 5 AudioDeviceList, 66 bytes
         "08 07"                                      // 1 request_id = 7
         "12 39"                                      // 2 devices[0], AudioDeviceInfo, 57 bytes
         "0a 0c 55 53 42 20 41 75 64 69 6f 20 c3 9c"  //   1 name = "USB Audio \u00dc"
         "12 06 68 77 3a 31 2c 30"                    //   2 stable_id = "hw:1,0"
         "18 02"                                      //   3 kind = 2
         "22 06 c4 d8 02 80 f7 02"                    //   4 sample_rates = 44100 48000, packed
         "2a 02 01 02"                                //   5 channel_counts = 1 2, packed
         "32 04 41 6c 73 61"                          //   6 host_api = "Alsa"
         "38 01"                                      //   7 is_default = true
         "42 07 43 2d 4d 65 64 69 61"                 //   8 description = "C-Media"
         "48 01"                                      //   9 recommended = true
         "50 01"                                      //   10 audio_enhancements_enabled = true
         "12 03"                                      // 2 devices[1], AudioDeviceInfo, 3 bytes
         "0a 01 62"},                                 //   1 name = "b"
        {"device_level_update",
         [] {
             IpcMessage m;
             auto* l = m.mutable_device_level_update();
             l->set_device_id(3);
             l->set_peak_dbfs(-12.25f);
             l->set_rms_dbfs(-20.5f);
             l->set_clipping(true);
             return m;
         },
         "3a 0e"           // payload 7 DeviceLevelUpdate, 14 bytes
         "08 03"           // 1 device_id = 3
         "15 00 00 44 c1"  // 2 peak_dbfs = -12.25
         "1d 00 00 a4 c1"  // 3 rms_dbfs = -20.5
         "20 01"},         // 4 clipping = true
        {"input_level_scan_result",
         [] {
             IpcMessage m;
             auto* r = m.mutable_input_level_scan_result();
             r->set_request_id(9);
             auto* d = r->add_devices();
             d->set_name("mic");
             d->set_peak_dbfs(-30.5f);
             d->set_has_signal(true);
             d->set_error("busy");
             return m;
         },
         "42 16"                // payload 8 InputLevelScanResult, 22 bytes
         "08 09"                // 1 request_id = 9
         "12 12"                // 2 devices[0], InputDeviceLevel, 18 bytes
         "0a 03 6d 69 63"       //   1 name = "mic"
         "15 00 00 f4 c1"       //   2 peak_dbfs = -30.5
         "18 01"                //   3 has_signal = true
         "22 04 62 75 73 79"},  //   4 error = "busy"
        {"test_signal_result",
         [] {
             IpcMessage m;
             auto* r = m.mutable_test_signal_result();
             r->set_request_id(11);
             r->set_success(true);
             r->set_error("x");
             return m;
         },
         "4a 07"       // payload 9 TestSignalResult, 7 bytes
         "08 0b"       // 1 request_id = 11
         "10 01"       // 2 success = true
         "1a 01 78"},  // 3 error = "x"
        {"transmit_frame",
         [] {
             IpcMessage m;
             auto* f = m.mutable_transmit_frame();
             f->set_channel(1);
             f->set_data("AB");
             f->set_txdelay_override_ms(300);
             f->set_txtail_override_ms(100);
             f->set_priority(2);
             // 2^40 has five zero 7-bit groups below it (35 bits), written 80 five times. The last
             // group is 2^40 >> 35 = 32 = 0x20.
             f->set_frame_id(uint64_t{1} << 40);
             return m;
         },
         "52 14"                   // payload 10 TransmitFrame, 20 bytes
         "08 01"                   // 1 channel = 1
         "12 02 41 42"             // 2 data = "AB"
         "18 ac 02"                // 3 txdelay_override_ms = 300
         "20 64"                   // 4 txtail_override_ms = 100
         "28 02"                   // 5 priority = 2
         "30 80 80 80 80 80 20"},  // 6 frame_id = 2^40
        {"configure_channel",
         [] {
             IpcMessage m;
             auto* c = m.mutable_configure_channel();
             c->set_channel(1);
             c->set_device_id(2);
             c->set_audio_channel(3);
             // 1200 is 9 * 128 + 48. The low group 48 | 0x80 gives b0, and the high group gives
             // 09, so the hex line reads b0 09.
             c->set_baud(1200);
             c->set_mark_freq(1600);
             c->set_space_freq(1800);
             c->set_modem_type("afsk");
             c->set_profile("B");
             c->set_num_slicers(9);
             c->set_fix_bits("single");
             c->set_num_decoders(3);
             // A negative int32 is sign-extended to 64 bits before varint encoding. That always
             // takes ten bytes, so this one field accounts for 11 of the payload's 69 bytes.
             c->set_decoder_offset(-100);
             c->set_fx25_encode(true);
             c->set_il2p_encode(true);
             // Field 15 is the last whose key fits in one byte: 15 << 3 = 0x78. From field 16 on,
             // the key needs two varint bytes, as in 80 01 for field 16.
             c->set_input_device_id(4);
             c->set_input_channel(5);
             c->set_output_device_id(6);
             c->set_output_channel(7);
             c->set_demod_ensemble("dual");
             return m;
         },
         "5a 45"                             // payload 11 ConfigureChannel, 69 bytes
         "08 01"                             // 1 channel = 1
         "10 02"                             // 2 device_id = 2
         "18 03"                             // 3 audio_channel = 3
         "20 b0 09"                          // 4 baud = 1200
         "28 c0 0c"                          // 5 mark_freq = 1600
         "30 88 0e"                          // 6 space_freq = 1800
         "3a 04 61 66 73 6b"                 // 7 modem_type = "afsk"
         "42 01 42"                          // 8 profile = "B"
         "48 09"                             // 9 num_slicers = 9
         "52 06 73 69 6e 67 6c 65"           // 10 fix_bits = "single"
         "58 03"                             // 11 num_decoders = 3
         "60 9c ff ff ff ff ff ff ff ff 01"  // 12 decoder_offset = -100, sign-extended
         "68 01"                             // 13 fx25_encode = true
         "70 01"                             // 14 il2p_encode = true
         "78 04"                             // 15 input_device_id = 4
         "80 01 05"                          // 16 input_channel = 5
         "88 01 06"                          // 17 output_device_id = 6
         "90 01 07"                          // 18 output_channel = 7
         "9a 01 04 64 75 61 6c"},            // 19 demod_ensemble = "dual"
        {"configure_audio",
         [] {
             IpcMessage m;
             auto* a = m.mutable_configure_audio();
             a->set_device_id(1);
             a->set_device_name("hw:1,0");
             a->set_sample_rate(48000);
             a->set_channels(2);
             a->set_source_type("soundcard");
             a->set_format("s16le");
             a->set_gain_db(-6.5f);
             return m;
         },
         "62 27"                             // payload 12 ConfigureAudio, 39 bytes
         "08 01"                             // 1 device_id = 1
         "12 06 68 77 3a 31 2c 30"           // 2 device_name = "hw:1,0"
         "18 80 f7 02"                       // 3 sample_rate = 48000
         "20 02"                             // 4 channels = 2
         "2a 09 73 6f 75 6e 64 63 61 72 64"  // 5 source_type = "soundcard"
         "32 05 73 31 36 6c 65"              // 6 format = "s16le"
         "3d 00 00 d0 c0"},                  // 7 gain_db = -6.5
        {"configure_ptt",
         [] {
             IpcMessage m;
             auto* p = m.mutable_configure_ptt();
             p->set_channel(1);
             p->set_method("rigctld");
             p->set_device("127.0.0.1:4532");
             p->set_txdelay_ms(300);
             p->set_txtail_ms(100);
             p->set_slottime_ms(10);
             // 63 is below 128, so it fits in one varint byte: 3f.
             p->set_persist(63);
             p->set_dwait_ms(5);
             p->set_invert(true);
             p->set_gpio_pin(3);
             p->set_gpio_line(17);
             p->set_ptt_method(4);
             return m;
         },
         "6a 2e"                                            // payload 13 ConfigurePtt, 46 bytes
         "08 01"                                            // 1 channel = 1
         "12 07 72 69 67 63 74 6c 64"                       // 2 method = "rigctld"
         "1a 0e 31 32 37 2e 30 2e 30 2e 31 3a 34 35 33 32"  // 3 device = "127.0.0.1:4532"
         "20 ac 02"                                         // 4 txdelay_ms = 300
         "28 64"                                            // 5 txtail_ms = 100
         "30 0a"                                            // 6 slottime_ms = 10
         "38 3f"                                            // 7 persist = 63
         "40 05"                                            // 8 dwait_ms = 5
         "48 01"                                            // 9 invert = true
         "50 03"                                            // 10 gpio_pin = 3
         "58 11"                                            // 11 gpio_line = 17
         "60 04"},                                          // 12 ptt_method = 4
        {"start_audio",
         [] {
             IpcMessage m;
             // Calling the mutable accessor selects this oneof case even though no field is set.
             // The payload is then written as its key and a zero length, 72 00. Without the call
             // the envelope would be empty.
             m.mutable_start_audio();
             return m;
         },
         "72 00"},  // payload 14 StartAudio, no fields
        {"stop_audio",
         [] {
             IpcMessage m;
             m.mutable_stop_audio();
             return m;
         },
         "7a 00"},  // payload 15 StopAudio, no fields
        {"shutdown",
         [] {
             IpcMessage m;
             // Payload 16's key is (16 << 3) | 2 = 130, which takes two varint bytes: 82 01. The
             // timeout 1000 = 7 * 128 + 104 encodes as e8 07.
             m.mutable_shutdown()->set_timeout_ms(1000);
             return m;
         },
         "82 01 03"    // payload 16 Shutdown, 3 bytes
         "08 e8 07"},  // 1 timeout_ms = 1000
        {"enumerate_audio_devices",
         [] {
             IpcMessage m;
             m.mutable_enumerate_audio_devices()->set_request_id(12);
             m.mutable_enumerate_audio_devices()->set_include_output(true);
             return m;
         },
         "8a 01 04"  // payload 17 EnumerateAudioDevices, 4 bytes
         "08 0c"     // 1 request_id = 12
         "10 01"},   // 2 include_output = true
        {"set_device_gain",
         [] {
             // Payload number 18 is skipped. This row is field 19, with key (19 << 3) | 2 = 154,
             // written 9a 01.
             IpcMessage m;
             m.mutable_set_device_gain()->set_device_id(1);
             m.mutable_set_device_gain()->set_gain_db(12.0f);
             return m;
         },
         "9a 01 07"          // payload 19 SetDeviceGain, 7 bytes
         "08 01"             // 1 device_id = 1
         "15 00 00 40 41"},  // 2 gain_db = 12.0
        {"scan_input_levels",
         [] {
             IpcMessage m;
             m.mutable_scan_input_levels()->set_request_id(13);
             // 500 = 3 * 128 + 116. The low group 116 | 0x80 gives f4, so 500 is written f4 03.
             m.mutable_scan_input_levels()->set_duration_ms(500);
             return m;
         },
         "a2 01 05"    // payload 20 ScanInputLevels, 5 bytes
         "08 0d"       // 1 request_id = 13
         "10 f4 03"},  // 2 duration_ms = 500
        {"manual_ptt",
         [] {
             IpcMessage m;
             m.mutable_manual_ptt()->set_channel(2);
             m.mutable_manual_ptt()->set_keyed(true);
             return m;
         },
         "aa 01 04"  // payload 21 ManualPtt, 4 bytes
         "08 02"     // 1 channel = 2
         "10 01"},   // 2 keyed = true
        {"transmit_test_signal",
         [] {
             IpcMessage m;
             auto* t = m.mutable_transmit_test_signal();
             t->set_request_id(14);
             t->set_channel(1);
             t->set_kind(2);
             t->set_callsign("N0CALL");
             t->set_cw_wpm(20);
             t->set_freq_a_hz(1200);
             t->set_freq_b_hz(2200);
             t->set_duration_ms(3000);
             // 250 = 128 + 122. The low group 122 | 0x80 gives fa, so 250 is written fa 01.
             t->set_alt_period_ms(250);
             return m;
         },
         "b2 01 1c"                 // payload 22 TransmitTestSignal, 28 bytes
         "08 0e"                    // 1 request_id = 14
         "10 01"                    // 2 channel = 1
         "18 02"                    // 3 kind = 2
         "22 06 4e 30 43 41 4c 4c"  // 4 callsign = "N0CALL"
         "28 14"                    // 5 cw_wpm = 20
         "30 b0 09"                 // 6 freq_a_hz = 1200
         "38 98 11"                 // 7 freq_b_hz = 2200
         "40 b8 17"                 // 8 duration_ms = 3000
         "48 fa 01"},               // 9 alt_period_ms = 250
    };
    return table;
}

// The fixture for the parameterized test. Each instance gets one `Golden` row through
// `GetParam()`.
class GoldenMessages : public ::testing::TestWithParam<Golden> {};

TEST_P(GoldenMessages, EncodeToTheWrittenBytesAndDecodeFromThem) {
    const Golden& g = GetParam();
    // The message is built once and used twice in this test: as the input to `encode` and as the
    // expected result of `decode`.
    const IpcMessage message = g.message();
    const std::vector<uint8_t> bytes = from_hex(g.hex);

    std::vector<uint8_t> encoded;
    ipc::ipc_message::encode(message, encoded);
    // Both sides are compared as hex text, so a mismatch prints two readable byte strings rather
    // than vectors of numbers.
    EXPECT_EQ(to_hex(encoded), to_hex(bytes));
    // The separately computed length must agree with the bytes actually written. The table's
    // length byte shows what that total should be.
    EXPECT_EQ(ipc::ipc_message::encoded_len(message), bytes.size());

    const auto decoded = ipc::ipc_message::decode(bytes);
    // `ASSERT` stops the test here on a decode error, before `*decoded` is read below. The
    // streamed `error_text()` explains the failure.
    ASSERT_TRUE(decoded.ok()) << decoded.error_text();
    // `MessageDifferencer::Equals` compares the two messages field by field, including repeated
    // elements in order. The debug strings are printed only when they differ.
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(*decoded, message))
        << "got " << decoded->ShortDebugString() << "\nwant " << message.ShortDebugString();
}

// Each instance is named after its row's kind, so a failure reads like
// EveryKind/GoldenMessages.EncodeToTheWrittenBytesAndDecodeFromThem/dcd_change.
INSTANTIATE_TEST_SUITE_P(EveryKind, GoldenMessages, ::testing::ValuesIn(goldens()),
                         [](const auto& info) { return std::string(info.param.kind); });

// The names of the fields of `message` (and, through the first element of a
// repeated one, of the messages it holds) that are left at their zero value.
void collect_unset(const Message& message, const std::string& path,
                   std::vector<std::string>& unset) {
    // Works purely through reflection, walking the descriptor's fields, so a field newly added to
    // the schema shows up here without changes to this code.
    const Reflection* reflection = message.GetReflection();
    const auto* descriptor = message.GetDescriptor();
    for (int i = 0; i < descriptor->field_count(); ++i) {
        const FieldDescriptor* field = descriptor->field(i);
        const std::string name = path + field->name();
        // A repeated field counts as set once it has an element. For a field without explicit
        // presence, `HasField` is true only for a non-default value. That is why every row uses
        // nonzero numbers, true flags and non-empty text.
        const bool set = field->is_repeated() ? reflection->FieldSize(message, field) > 0
                                              : reflection->HasField(message, field);
        if (!set) {
            // The path gives nested fields dotted names. An unset name in the first device, for
            // example, would be reported as devices.name.
            unset.push_back(name);
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            // Only element 0 of a repeated message field is inspected. The set-versus-unset test
            // above already guarantees that element exists.
            const Message& inner = field->is_repeated()
                                       ? reflection->GetRepeatedMessage(message, field, 0)
                                       : reflection->GetMessage(message, field);
            // Recurses with the dotted prefix, so nested messages are checked at any depth.
            collect_unset(inner, name + ".", unset);
        }
    }
}

// The table is complete: a row for each payload kind, each field of each
// message (nested ones included) set to a value that is written.
TEST(GoldenMessages, CoverEveryKindAndEveryField) {
    // The envelope's payload kinds are read from the schema itself rather than from a hand-written
    // list.
    const auto* payload = IpcMessage::descriptor()->FindOneofByName("payload");
    ASSERT_NE(payload, nullptr);
    std::set<std::string> kinds;
    for (int i = 0; i < payload->field_count(); ++i) kinds.insert(payload->field(i)->name());
    // The header gives fields 1 to 22 with 6 and 18 unused, which is 20 kinds. A new or removed
    // kind changes this count.
    EXPECT_EQ(kinds.size(), 20u);

    std::set<std::string> rows;
    for (const Golden& g : goldens()) {
        SCOPED_TRACE(g.kind);
        rows.insert(g.kind);
        const IpcMessage message = g.message();
        // A kind that is not an exact envelope field name returns nullptr and stops the row at the
        // next line.
        const FieldDescriptor* field = IpcMessage::descriptor()->FindFieldByName(g.kind);
        ASSERT_NE(field, nullptr);
        // Checks that the builder actually chose this row's payload rather than another member of
        // the oneof.
        ASSERT_TRUE(message.GetReflection()->HasField(message, field));
        std::vector<std::string> unset;
        // The walk starts at the payload message, so the envelope's other oneof members are not
        // reported as unset.
        collect_unset(message.GetReflection()->GetMessage(message, field), "", unset);
        // Comparing against an empty vector prints the names of any unset fields when the check
        // fails.
        EXPECT_EQ(unset, std::vector<std::string>{});
    }
    // The two sets must match. A payload kind with no row appears only on the `kinds` side of the
    // failure.
    EXPECT_EQ(rows, kinds);
}

}  // namespace
