/*
 * Exercises the HDLC frame decoder end to end. Frames are built at the frame level with HdlcBits,
 * turned into line levels by LineEncoder (optionally scrambled), damaged by inverting chosen line
 * bits, and fed one bit at a time to HdlcDecoder. Each case compares the delivered frames, their
 * retry counts and the decoder's bad-FCS counter with expectations. Further tests cover the FCS
 * table and residue, address-field plausibility, and speed error measured through a shared
 * BitClock. Others cover copying a decoder mid-frame and check the fast bit-repair predictions
 * against plain decoding of every candidate inversion.
 */
#include "hdlc.h"

#include "hdlc_repair.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "bit_clock.h"
#include "support/hdlc_bits.h"

namespace {

using test_hdlc::HdlcBits;
using test_hdlc::LineEncoder;
using test_hdlc::with_fcs;

// Outcome of one run: the frames in delivery order, and the decoder's bad-FCS count read once the
// last bit is in.
struct Decoded {
    std::vector<hdlc::DecodedFrame> frames;
    uint64_t bad_fcs = 0;
};

Decoded feed(hdlc::HdlcDecoder& decoder, const std::vector<uint8_t>& line) {
    Decoded run;
    // One process_bit call per line bit; a frame can complete on any bit.
    for (uint8_t bit : line) {
        if (auto frame = decoder.process_bit(bit).frame) run.frames.push_back(std::move(*frame));
    }
    run.bad_fcs = decoder.bad_fcs();
    return run;
}

std::vector<uint8_t> sample_data(size_t n, uint8_t seed = 1) {
    // Starts with an address field and fills up to n with bytes from the seed. resize trims the
    // address field itself when n is smaller, so n = 0 gives empty data.
    std::vector<uint8_t> data = test_hdlc::ax25_frame("APRS", "N0CALL", {});
    for (size_t i = 0; data.size() < n; ++i)
        data.push_back(static_cast<uint8_t>(seed * 37 + i * 11));
    data.resize(n);
    return data;
}

TEST(HdlcCrc, CheckValueAndTableAgreeWithBitwiseCrc) {
    EXPECT_EQ(hdlc::compute_fcs(test_hdlc::bytes_of("123456789")), 0x906E);
    // In a reflected table, entry 1 shifts the polynomial seven more times, giving 0x1189. Entry
    // 128 shifts down to 1 and then xors, giving the polynomial 0x8408 itself.
    EXPECT_EQ(hdlc::CCITT_TABLE[1], 0x1189);
    EXPECT_EQ(hdlc::CCITT_TABLE[128], 0x8408);
    for (size_t n : {0, 1, 15, 300}) {
        const std::vector<uint8_t> data = sample_data(n, 7);
        // The table-driven result must match a bitwise CRC on empty, one-octet and longer data.
        EXPECT_EQ(hdlc::compute_fcs(data), test_hdlc::bitwise_fcs(data));
        const std::vector<uint8_t> frame = with_fcs(data);
        EXPECT_TRUE(hdlc::fcs_valid(frame));
        // Data plus its appended FCS must leave the register at the good residue.
        EXPECT_EQ(hdlc::crc_register(frame), hdlc::CRC_GOOD_RESIDUE);
        std::vector<uint8_t> broken = frame;
        // Flipping one bit of the last FCS octet must be caught.
        broken.back() ^= 0x10;
        EXPECT_FALSE(hdlc::fcs_valid(broken));
    }
}

TEST(HdlcDecoder, DecodesMinimumFrameWithItsIdentityAndLevels) {
    const std::vector<uint8_t> data = sample_data(15);
    // The three constructor values come back as each frame's channel, subchan and slice.
    hdlc::HdlcDecoder decoder(3, 1, 2);
    decoder.set_audio_levels(0.5f, 0.25f);
    LineEncoder encoder(false);
    const Decoded run =
        feed(decoder, encoder.encode(HdlcBits().flags(2).frame(with_fcs(data)).bits()));
    ASSERT_EQ(run.frames.size(), 1u);
    const hdlc::DecodedFrame& frame = run.frames[0];
    EXPECT_EQ(frame.data, data);
    EXPECT_EQ(frame.channel, 3u);
    EXPECT_EQ(frame.subchan, 1u);
    EXPECT_EQ(frame.slice, 2u);
    // A frame delivered without repair has retry 0.
    EXPECT_EQ(frame.retry, 0);
    EXPECT_EQ(frame.quality, 0u);
    EXPECT_EQ(frame.sample_index, 0u);
    EXPECT_EQ(frame.audio_level_mark, 0.5f);
    EXPECT_EQ(frame.audio_level_space, 0.25f);
    EXPECT_EQ(run.bad_fcs, 0u);
}

// Frame-level bits of one case and the line bits (indices into the same
// stream) to invert after encoding.
struct Stream {
    HdlcBits bits;
    // Offsets index the encoded line, so inversions are applied after LineEncoder runs.
    std::vector<size_t> damage;
};

// A plausible frame of `n` data octets; `fill` octets after the address field.
std::vector<uint8_t> ax25_data(size_t n, uint8_t fill = 0x55) {
    std::vector<uint8_t> data = test_hdlc::ax25_frame("APRS", "N0CALL", {});
    while (data.size() < n) data.push_back(static_cast<uint8_t>(fill + data.size() * 3));
    // Trims the address field when n is below its length.
    data.resize(n);
    return data;
}

// Data with no address field (its first octet has the extension bit set).
std::vector<uint8_t> unaddressed_data(size_t n) {
    std::vector<uint8_t> data(n);
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(0x21 + i * 7);
    return data;
}

// Four flags, the frames (each closed by one flag, which opens the next), two
// flags; damage at offsets from the first frame's first bit.
Stream framed(const std::vector<std::vector<uint8_t>>& frames, std::vector<size_t> damage = {}) {
    Stream s;
    s.bits.flags(4);
    // Shifts each damage offset past the 32 bits of the four leading flags, so 90 means 90 bits
    // into the first frame.
    for (size_t& d : damage) d += s.bits.size();
    s.damage = std::move(damage);
    // Consecutive frames share the flag that closes one and opens the next.
    for (const std::vector<uint8_t>& data : frames) s.bits.frame(with_fcs(data));
    s.bits.flags(2);
    return s;
}

// Bits of pseudo-random data with stuffing applied (never a flag or abort).
void stuffed_noise(HdlcBits& bits, size_t count, uint32_t seed) {
    int ones = 0;
    for (size_t k = 0; k < count; ++k) {
        // One linear congruential step; bit 27 of the new state gives the data bit.
        seed = seed * 1664525u + 1013904223u;
        uint8_t b = (seed >> 27) & 1;
        // After five ones a zero is forced, as stuffing does, so six ones in a row never occur.
        if (ones == 5) b = 0;
        ones = b ? ones + 1 : 0;
        bits.bit(b);
    }
}

struct Case {
    const char* name;
    // Whether both the encoder and the decoder use the scrambler.
    bool scrambled;
    // Repair level passed to set_fix_bits. 0 means no repair, and in the cases below 3 behaves as
    // 2.
    uint8_t fix_bits;
    // Builds the frame-level bits and damage offsets for one run.
    Stream (*make)();
    std::vector<int> retries;  // of the frames delivered, in order
    // Expected bad-FCS count after the whole line.
    uint64_t bad_fcs;
};

// Damage offsets used below lie inside the frames' data and form no flag or abort.
const Case CASES[] = {
    {"minimum frame", false, 0, [] { return framed({ax25_data(15)}); }, {0}, 0},
    {"minimum frame scrambled", true, 0, [] { return framed({ax25_data(15)}); }, {0}, 0},
    {"16 octets not delivered, too short to count",
     false,
     2,
     [] { return framed({std::vector<uint8_t>(14, 0x00)}); },
     {},
     0},
    {"16 octets with stuffing counts as bad",
     false,
     2,
     [] { return framed({std::vector<uint8_t>(14, 0xFF)}); },
     {},
     1},
    {"frames sharing flags",
     false,
     0,
     [] {
         // Three frames of 20, 40 and 15 octets back to back, each delivered unrepaired.
         return framed({ax25_data(20), ax25_data(40, 1), ax25_data(15, 2)});
     },
     {0, 0, 0},
     0},
    {"frames sharing flags scrambled",
     true,
     0,
     [] {
         return framed({ax25_data(20), ax25_data(40, 1)});
     },
     {0, 0},
     0},
    {"preamble only",
     false,
     2,
     [] {
         Stream s;
         // Two hundred flags and no frame: nothing is delivered and nothing counts as bad.
         s.bits.flags(200);
         return s;
     },
     {},
     0},
    {"stuffing of ones and flag octets",
     false,
     0,
     [] {
         std::vector<uint8_t> data = ax25_data(16);
         // Appended octets put runs of ones and flag patterns inside the data, which must survive
         // stuffing and destuffing.
         data.insert(data.end(), {0xFF, 0xFF, 0x7E, 0x7E, 0x1F, 0xF8, 0x3E, 0x7C});
         return framed({data});
     },
     {0},
     0},
    {"largest frame", false, 0, [] { return framed({ax25_data(2123, 0x11)}); }, {0}, 0},
    // The check over the first 2125 octets fails.
    {"one octet over the largest frame",
     false,
     0,
     [] { return framed({ax25_data(2124, 0x11)}); },
     {},
     1},
    // Single-bit inversions exist that make the first 2125 octets of these
    // frames pass the check; such a cut-off frame is never delivered.
    {"one octet over the largest frame, repair on",
     false,
     2,
     [] { return framed({ax25_data(2124, 0x11)}); },
     {},
     1},
    {"one octet over the largest frame scrambled, repair on",
     true,
     1,
     [] { return framed({ax25_data(2124, 0x11)}); },
     {},
     1},
    {"abort drops the frame, the next one decodes",
     false,
     2,
     [] {
         Stream s;
         // After the stuffed data, a 0 followed by seven ones is an abort, and twenty more ones
         // continue the run. The expected count of 0 shows that the abort does not count as a bad
         // FCS.
         s.bits.flags(4).stuffed(ax25_data(30)).bit(0).repeat(1, 7).repeat(1, 20);
         // Three flags and an intact frame follow, and that frame decodes with retry 0.
         s.bits.flags(3).frame(with_fcs(ax25_data(20, 3))).flags(1);
         return s;
     },
     {0},
     0},
    {"bad FCS without repair",
     false,
     0,
     [] {
         // Only the six flags, no frame; the damaged frame is appended after them.
         Stream s = framed({});
         std::vector<uint8_t> octets = with_fcs(ax25_data(15));
         // Flips the low bit of the last FCS octet so the check fails with repair disabled.
         octets.back() ^= 0x01;
         s.bits.frame(octets).flags(1);
         return s;
     },
     {},
     1},
    {"one wrong level, no repair", false, 0, [] { return framed({ax25_data(30)}, {90}); }, {}, 1},
    {"one wrong level, single repair",
     false,
     1,
     [] { return framed({ax25_data(30)}, {90}); },
     {1},
     0},
    {"one wrong level, double repair",
     false,
     2,
     [] { return framed({ax25_data(30)}, {90}); },
     {1},
     0},
    {"one wrong level, level 3 acts as 2",
     false,
     3,
     [] { return framed({ax25_data(30)}, {90}); },
     {1},
     0},
    {"one wrong level in the address",
     false,
     1,
     [] { return framed({ax25_data(30)}, {20}); },
     {1},
     0},
    {"two wrong levels, single repair",
     false,
     1,
     [] {
         // Inversions at 90 and 170 are two bits, so a single-bit repair cannot restore the frame.
         return framed({ax25_data(30)}, {90, 170});
     },
     {},
     1},
    {"two wrong levels, double repair",
     false,
     2,
     [] {
         // At level 2 both inversions are undone, and the frame reports retry 2.
         return framed({ax25_data(30)}, {90, 170});
     },
     {2},
     0},
    {"two wrong levels, level 3",
     false,
     3,
     [] {
         return framed({ax25_data(30)}, {90, 170});
     },
     {2},
     0},
    {"two adjacent wrong levels",
     false,
     2,
     [] {
         // Adjacent inversions at 90 and 91 are found by the double search too.
         return framed({ax25_data(30)}, {90, 91});
     },
     {2},
     0},
    {"damaged frame between good ones",
     false,
     1,
     [] {
         // Offset 260 lands in the second frame, the one expected with retry 1; the frames around
         // it decode untouched.
         return framed({ax25_data(20), ax25_data(25, 1), ax25_data(20, 2)}, {200 + 60});
     },
     {0, 1, 0},
     0},
    {"scrambled, one wrong level, no repair",
     true,
     0,
     [] { return framed({ax25_data(30)}, {90}); },
     {},
     1},
    {"scrambled, one wrong level, single repair",
     true,
     1,
     [] { return framed({ax25_data(30)}, {90}); },
     {1},
     0},
    {"scrambled, wrong level right after the opening flag",
     true,
     1,
     [] { return framed({ax25_data(30)}, {0}); },
     {1},
     0},
    {"scrambled, two wrong levels, double repair",
     true,
     2,
     [] {
         return framed({ax25_data(30)}, {90, 170});
     },
     {2},
     0},
    {"scrambled, two wrong levels, single repair",
     true,
     1,
     [] {
         return framed({ax25_data(30)}, {90, 170});
     },
     {},
     1},
    {"two wrong levels in a capture over 2000 bits",
     false,
     2,
     [] {
         // 260 data octets make a capture over 2000 bits. Two inversions there are not repaired,
         // while the next case's single inversion at 1400 is.
         return framed({ax25_data(260)}, {90, 1400});
     },
     {},
     1},
    {"one wrong level in a capture over 2000 bits",
     false,
     2,
     [] { return framed({ax25_data(260)}, {1400}); },
     {1},
     0},
    {"one wrong level in the largest frame",
     true,
     1,
     [] { return framed({ax25_data(2123, 0x11)}, {15000}); },
     {1},
     0},
    {"no address field: delivered as received",
     false,
     2,
     [] { return framed({unaddressed_data(20)}); },
     {0},
     0},
    {"no address field: repair refused",
     false,
     2,
     [] { return framed({unaddressed_data(20)}, {90}); },
     {},
     1},
    {"no address field: double repair refused",
     false,
     2,
     [] {
         // Two inversions in a frame without an address field are not repaired either.
         return framed({unaddressed_data(20)}, {60, 120});
     },
     {},
     1},
    {"capture from construction is not re-decoded",
     false,
     2,
     [] {
         Stream s;
         // A single 1, then a frame with no opening flag. This capture, begun at construction,
         // counts as one bad FCS but is never delivered, even with repair on.
         s.bits.bit(1).frame(with_fcs(ax25_data(20))).flags(2);
         return s;
     },
     {},
     1},
    // After the abort's seventh one, the eighth is the capture's first bit.
    {"capture from an abort is not re-decoded",
     false,
     2,
     [] {
         Stream s;
         // Two flags, then eight ones, then the stuffed frame with no opening flag before it.
         s.bits.flags(2).repeat(1, 8).stuffed(with_fcs(ax25_data(20))).flags(2);
         return s;
     },
     {},
     1},
    {"capture from an abort is not repaired",
     false,
     2,
     [] {
         Stream s;
         s.bits.flags(2).repeat(1, 8).stuffed(with_fcs(ax25_data(20)));
         // Set directly, so the offset counts from the stream start: 16 bits of two flags, 8 ones,
         // then 60 bits into the frame.
         s.damage = {16 + 8 + 60};
         s.bits.flags(2);
         return s;
     },
     {},
     1},
    {"noise from construction counts once",
     false,
     0,
     [] {
         Stream s;
         // 300 noise bits from the start, then flags; the one capture adds one bad FCS.
         stuffed_noise(s.bits, 300, 5);
         s.bits.flags(3);
         return s;
     },
     {},
     1},
    {"long tone then a flag",
     false,
     2,
     [] {
         Stream s;
         // 30000 ones between flags: nothing is delivered and one bad FCS is counted.
         s.bits.flags(3).repeat(1, 30000).flags(3);
         return s;
     },
     {},
     1},
    {"capture at the bit cap is not repaired",
     false,
     2,
     [] {
         Stream s;
         s.bits.flags(3);
         // Noise 100 bits beyond MAX_RAW_BITS, after an opening flag.
         stuffed_noise(s.bits, hdlc::MAX_RAW_BITS + 100, 9);
         s.bits.flags(3);
         return s;
     },
     {},
     1},
};

TEST(HdlcDecoder, CaseTable) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.name);
        const Stream stream = c.make();
        LineEncoder encoder(c.scrambled);
        std::vector<uint8_t> line = encoder.encode(stream.bits.bits());
        // at() checks each damage offset against the line's length.
        for (size_t d : stream.damage) line.at(d) ^= 1;
        // A fresh decoder per case so counters and captures don't carry over.
        hdlc::HdlcDecoder decoder(3, 1, 2);
        decoder.set_scrambled(c.scrambled);
        decoder.set_fix_bits(c.fix_bits);
        const Decoded run = feed(decoder, line);
        std::vector<int> retries;
        for (const hdlc::DecodedFrame& f : run.frames) retries.push_back(f.retry);
        EXPECT_EQ(retries, c.retries);
        EXPECT_EQ(run.bad_fcs, c.bad_fcs);
    }
}

TEST(HdlcDecoder, RepairedFrameEqualsTheSentOne) {
    for (bool scrambled : {false, true}) {
        const std::vector<uint8_t> data = ax25_data(40, 9);
        // Two inversions, at 77 and 250 bits into the frame.
        const Stream s = framed({data}, {77, 250});
        LineEncoder encoder(scrambled);
        std::vector<uint8_t> line = encoder.encode(s.bits.bits());
        for (size_t d : s.damage) line[d] ^= 1;
        hdlc::HdlcDecoder decoder(0, 4, 1);
        decoder.set_scrambled(scrambled);
        decoder.set_fix_bits(2);
        const Decoded run = feed(decoder, line);
        ASSERT_EQ(run.frames.size(), 1u);
        EXPECT_EQ(run.frames[0].data, data);
        // Retry equals the number of bits the repair inverted.
        EXPECT_EQ(run.frames[0].retry, 2);
        EXPECT_EQ(run.frames[0].subchan, 4u);
        EXPECT_EQ(run.frames[0].slice, 1u);
    }
}

// Line levels sent with the transmitter's bit clock `offset` (a fraction)
// fast of the receiver's.
struct ClockedLine {
    std::vector<uint8_t> line;
    // Fraction by which the transmitter is fast: 0.01 means 1 % fast, and a negative value means
    // slow.
    double offset;
};

// Runs a decoder behind the shared bit clock as a demodulator does, on ideal
// levels sampled SAMPLES_PER_BIT times a nominal bit: at each bit time the
// decoder gets the clock's tally and the clock restarts it when asked.
std::vector<hdlc::DecodedFrame> clocked_decode(const std::vector<ClockedLine>& segments) {
    constexpr int SAMPLES_PER_BIT = 16;
    // Adding 2^28 per sample wraps a 32-bit phase every 16 samples, one nominal bit.
    constexpr int32_t STEP = int32_t{1} << 28;  // 2^32 / SAMPLES_PER_BIT
    hdlc::HdlcDecoder decoder(0, 0, 0);
    bit_clock::BitClock clock;
    std::vector<hdlc::DecodedFrame> frames;
    for (const ClockedLine& segment : segments) {
        // Line bits advance by (1 + offset)/16 per sample. With offset 0.01, sample 1600 reads
        // line bit 101 instead of 100.
        const double bits_per_sample = (1.0 + segment.offset) / SAMPLES_PER_BIT;
        // n restarts with each segment while the clock keeps its state across segments.
        for (size_t n = 0;; ++n) {
            const auto k = static_cast<size_t>(static_cast<double>(n) * bits_per_sample);
            if (k >= segment.line.size()) break;
            const bool level = segment.line[k] != 0;
            // At a bit time the decoder gets the tally; the tally restarts if asked, then the bit
            // is finished. take_decision sees every sample's level afterwards.
            if (clock.advance_clock(STEP)) {
                hdlc::BitResult out =
                    decoder.process_bit(level, {clock.correction_sum, clock.bit_count});
                if (out.restart_tally) clock.restart_tally();
                if (out.frame) frames.push_back(std::move(*out.frame));
                clock.finish_bit();
            }
            clock.take_decision(level);
        }
    }
    return frames;
}

TEST(HdlcDecoder, SpeedErrorOfFramesSentAtAClockOffset) {
    // Each transmission follows random levels sent 3 % fast, whose clock
    // corrections count for none of its frames: the tally restarts at every
    // flag of a preamble and of the gaps between frames. A frame's speed error
    // is then the transmitter's offset in percent, plus 0.02.
    const double offsets[] = {0.004, -0.004, 0.0, 0.01, -0.0075};
    std::vector<ClockedLine> segments;
    std::vector<std::vector<uint8_t>> sent;
    uint32_t seed = 5;
    for (double offset : offsets) {
        std::vector<uint8_t> noise(600);
        for (uint8_t& level : noise) {
            seed = seed * 1664525u + 1013904223u;
            // Bit 28 of each state gives a random level.
            level = (seed >> 28) & 1;
        }
        // Random levels at 3 % fast precede each transmission; their clock corrections must not
        // reach the frames' speed errors.
        segments.push_back({noise, 0.03});
        const std::vector<uint8_t> first = ax25_data(120, static_cast<uint8_t>(seed));
        const std::vector<uint8_t> second = ax25_data(40, static_cast<uint8_t>(seed >> 8));
        HdlcBits bits;
        // 32 preamble flags, two frames with three flags between them, four flags after.
        bits.flags(32).frame(with_fcs(first)).flags(3).frame(with_fcs(second)).flags(4);
        segments.push_back({LineEncoder(false).encode(bits.bits()), offset});
        sent.push_back(first);
        sent.push_back(second);
    }
    const std::vector<hdlc::DecodedFrame> frames = clocked_decode(segments);
    ASSERT_EQ(frames.size(), sent.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        // Frames come two per offset, so frame i belongs to offsets[i / 2].
        SCOPED_TRACE(testing::Message() << "frame " << i << ", offset " << offsets[i / 2]);
        EXPECT_EQ(frames[i].data, sent[i]);
        // For example, offset 0.004 expects 0.42 within ±0.03.
        EXPECT_NEAR(frames[i].speed_error, offsets[i / 2] * 100.0 + 0.02, 0.03);
    }
}

TEST(HdlcDecoder, TallyRestartsAtEveryFlagOfAPreambleAndNoBitsCountedGiveNoSpeedError) {
    const std::vector<uint8_t> line =
        LineEncoder(false).encode(framed({ax25_data(30)}).bits.bits());
    hdlc::HdlcDecoder decoder(0, 0, 0);
    int restarts = 0;
    std::optional<hdlc::DecodedFrame> frame;
    for (uint8_t bit : line) {
        // A tally with corrections but no bits counted.
        hdlc::BitResult out = decoder.process_bit(bit, {1000000, 0});
        // Counted over every flag, to compare with the expected total below.
        if (out.restart_tally) ++restarts;
        if (out.frame) {
            // The bit that completes a frame does not also ask for a restart.
            EXPECT_FALSE(out.restart_tally);
            frame = std::move(out.frame);
        }
    }
    EXPECT_EQ(restarts, 6);  // every flag of the preamble (4) and of the postamble (2)
    ASSERT_TRUE(frame);
    // A tally with zero counted bits gives speed error 0, whatever its corrections.
    EXPECT_EQ(frame->speed_error, 0.0f);
}

TEST(HdlcDecoder, ReDecodeOfTheLiveCaptureReachesTheLiveDecision) {
    // Stop one bit before the closing flag completes: the capture then holds the
    // NRZI reference, the frame and seven bits of the flag.
    for (bool scrambled : {false, true}) {
        const std::vector<uint8_t> data = ax25_data(25, 4);
        const std::vector<uint8_t> line =
            LineEncoder(scrambled).encode(HdlcBits().flags(30).frame(with_fcs(data)).bits());
        hdlc::HdlcDecoder decoder(0, 0, 0);
        decoder.set_scrambled(scrambled);
        // All but the last line bit: the closing flag lacks its final bit, so the live decoder has
        // not delivered yet.
        for (size_t k = 0; k + 1 < line.size(); ++k) decoder.process_bit(line[k]);
        hdlc::RawCapture capture = decoder.capture();
        // Trimming the seven flag bits leaves a capture that ends where the frame ends.
        capture.raw_bits.resize(capture.raw_bits.size() - 7);
        const auto frame = hdlc::HdlcDecoder::decode_from_raw_bits(capture, 0);
        ASSERT_TRUE(frame) << scrambled;
        EXPECT_EQ(frame->data, data);
        // Taking the capture leaves the live decoder as it was: the last bit still completes the
        // frame.
        EXPECT_TRUE(decoder.process_bit(line.back()).frame);
    }
}

TEST(HdlcDecoder, CopiesKeepTheirOwnCaptureAndCount) {
    hdlc::HdlcDecoder decoder(1, 2, 3);
    decoder.set_fix_bits(1);
    // One inversion 60 bits into the frame, to be repaired at level 1.
    const Stream stream = framed({ax25_data(20)}, {60});
    std::vector<uint8_t> line = LineEncoder(false).encode(stream.bits.bits());
    line[stream.damage[0]] ^= 1;
    const size_t half = line.size() / 2;
    for (size_t k = 0; k < half; ++k) decoder.process_bit(line[k]);
    // The copy continues from the half-way state while the original stops there.
    hdlc::HdlcDecoder copy = decoder;
    // The copy's capture keeps room for at least MAX_RAW_BITS bits.
    EXPECT_GE(copy.capture().raw_bits.capacity(), hdlc::MAX_RAW_BITS);
    std::vector<hdlc::DecodedFrame> frames;
    for (size_t k = half; k < line.size(); ++k) {
        if (auto f = copy.process_bit(line[k]).frame) frames.push_back(*f);
    }
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].retry, 1);
    // The original holds the bits after the four leading flags plus one reference bit from the
    // last flag: half − 32 + 1.
    EXPECT_EQ(decoder.capture().raw_bits.size(), half - 32 + 1);
    copy.reset_bad_fcs();
    // Resetting the copy's count leaves it at zero.
    EXPECT_EQ(copy.bad_fcs(), 0u);
}

TEST(HdlcAddress, PlausibleAddressFields) {
    using test_hdlc::ax25_frame;
    EXPECT_TRUE(hdlc::plausible_address_field(ax25_frame("APRS", "N0CALL", {})));
    EXPECT_TRUE(hdlc::plausible_address_field(ax25_frame("A", "B1", {})));
    std::vector<uint8_t> ten;
    for (int a = 0; a < 10; ++a) {
        // Each address is six characters shifted left one bit, then an SSID octet; 0x61 sets the
        // low bit that ends the field at the tenth address.
        for (char c : std::string("WIDE1 ")) ten.push_back(static_cast<uint8_t>(c << 1));
        ten.push_back(a == 9 ? 0x61 : 0x60);
    }
    EXPECT_TRUE(hdlc::plausible_address_field(ten));
    std::vector<uint8_t> eleven = ten;
    // Index 69 is the tenth address's last octet. Clearing its end bit and appending an eleventh
    // address gives an eleven-address field, which is rejected.
    eleven[69] = 0x60;
    for (char c : std::string("WIDE1 ")) eleven.push_back(static_cast<uint8_t>(c << 1));
    eleven.push_back(0x61);
    EXPECT_FALSE(hdlc::plausible_address_field(eleven));

    const auto with = [](std::string_view dest, std::string_view src) {
        return hdlc::plausible_address_field(ax25_frame(dest, src, {}));
    };
    EXPECT_FALSE(with("aprs", "N0CALL"));   // lower case
    EXPECT_FALSE(with(" APRS", "N0CALL"));  // leading space
    EXPECT_FALSE(with("AP RS", "N0CALL"));  // letter after a space
    EXPECT_FALSE(with("AP-RS", "N0CALL"));
    std::vector<uint8_t> one = ax25_frame("APRS", "N0CALL", {});
    one[6] |= 1;  // the field ends after one address
    EXPECT_FALSE(hdlc::plausible_address_field(one));
    std::vector<uint8_t> odd = ax25_frame("APRS", "N0CALL", {});
    odd[3] |= 1;  // extension bit inside a callsign
    EXPECT_FALSE(hdlc::plausible_address_field(odd));
    // Thirteen octets cannot hold two seven-octet addresses, and none of them has its low bit set.
    EXPECT_FALSE(hdlc::plausible_address_field(std::vector<uint8_t>(13, 0x82)));
    EXPECT_FALSE(hdlc::plausible_address_field({}));
}

// Differential check of the fast repair searches against the plain ones.
hdlc::RawCapture capture_from_line(const std::vector<uint8_t>& line, size_t flag_end,
                                   bool scrambled) {
    // Builds the capture a decoder would hold after a flag whose last bit is at flag_end. That bit
    // comes first as the reference, followed by the rest of the line.
    hdlc::RawCapture capture;
    capture.scrambled = scrambled;
    // Marks the capture as opened by a flag, unlike captures begun at construction or after an
    // abort.
    capture.opened_by_flag = true;
    capture.raw_bits.assign(line.begin() + static_cast<std::ptrdiff_t>(flag_end), line.end());
    if (scrambled) {
        uint32_t shift = 0;
        // The shift register takes every line bit up to flag_end, newest in the low bit.
        for (size_t k = 0; k <= flag_end; ++k) shift = (shift << 1) | line[k];
        const auto at = [&](size_t k, size_t back) -> uint8_t {
            // Bits before the start of the line read as 0.
            return k >= back ? line[k - back] : 0;
        };
        capture.descrambler_snapshot.shift = shift;
        // The descrambled value of the flag's last bit: that line bit xored with the bits 12 and
        // 17 earlier.
        capture.descrambler_snapshot.last_descrambled =
            static_cast<uint8_t>(line[flag_end] ^ at(flag_end, 12) ^ at(flag_end, 17));
    }
    return capture;
}

struct Lcg {
    uint64_t state;
    uint32_t next() {
        // 64-bit linear congruential step; the output is the top 31 bits of the state.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<uint32_t>(state >> 33);
    }
    uint32_t below(uint32_t n) { return next() % n; }
};

// Random captures: noise, frames with and without a plausible address field,
// frames followed by a flag and noise, with up to two raw bits inverted.
hdlc::RawCapture random_capture(Lcg& rng, bool scrambled, size_t max_octets) {
    HdlcBits bits;
    bits.flags(3);
    // Kind 4 is noise only. Kind 3 puts noise and a flag before the frame. Kind 2 has no address
    // field. Kinds 0 and 1 are plain addressed frames.
    const uint32_t kind = rng.below(5);
    if (kind == 4) {
        for (int k = 0, len = 130 + rng.below(150); k < len; ++k) bits.bit(rng.below(2));
    } else {
        if (kind == 3) {
            for (int k = 0, len = rng.below(60); k < len; ++k) bits.bit(rng.below(2));
            bits.flags(1);
        }
        std::vector<uint8_t> data;
        if (kind != 2) data = test_hdlc::ax25_frame("APRS", "N0CALL", {});
        // The data length ranges from 15 to max_octets octets.
        for (size_t len = 15 + rng.below(static_cast<uint32_t>(max_octets - 14));
             data.size() < len;) {
            // A quarter of the octets are 0xFF, which forces stuffing.
            data.push_back(static_cast<uint8_t>(rng.below(4) == 0 ? 0xFF : rng.next()));
        }
        bits.stuffed(with_fcs(data));
        // A third of the time, a closing flag followed by up to eight ones.
        if (rng.below(3) == 0) bits.flags(1).repeat(1, rng.below(9));
        if (rng.below(4) == 0) {
            for (int k = 0; k < 20; ++k) bits.bit(rng.below(2));
        }
    }
    LineEncoder encoder(scrambled);
    std::vector<uint8_t> line = encoder.encode(bits.bits());
    // Three flags end at line bit 23, where the capture starts.
    const size_t flag_end = 23;
    // Zero, one or two inversions anywhere after the flag.
    for (uint32_t f = 0, flips = rng.below(3); f < flips; ++f) {
        line[flag_end + rng.below(static_cast<uint32_t>(line.size() - flag_end))] ^= 1;
    }
    return capture_from_line(line, flag_end, scrambled);
}

// Decodes the capture with the given raw bits inverted. Returns the found_at position from
// decode_bits, or −1 when decoding fails. This is the slow model the predicted outcomes are
// checked against.
int32_t plain_outcome(const hdlc::RawCapture& capture, std::initializer_list<size_t> flips) {
    std::vector<uint8_t> bits = capture.raw_bits;
    for (size_t i : flips) bits[i] ^= 1;
    size_t found_at = 0;
    if (!hdlc::detail::decode_bits(capture, bits, 0, 0, &found_at)) return -1;
    return static_cast<int32_t>(found_at);
}

TEST(HdlcRepair, PredictedOutcomeOfEveryCandidateMatchesFullDecode) {
    Lcg rng{777};
    for (int round = 0; round < 120; ++round) {
        const hdlc::RawCapture capture = random_capture(rng, round % 2, 24);
        const size_t n = capture.raw_bits.size();
        // One predicted outcome per raw bit.
        const std::vector<int32_t> single = hdlc::detail::single_outcomes(capture);
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(single[i], plain_outcome(capture, {i})) << "round " << round << " i " << i;
        }
        // Pair outcomes form an n × n matrix, with entry i·n + j for i < j.
        const std::vector<int32_t> pairs = hdlc::detail::double_outcomes(capture);
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = i + 1; j < n; ++j) {
                ASSERT_EQ(pairs[i * n + j], plain_outcome(capture, {i, j}))
                    << "round " << round << " i " << i << " j " << j;
            }
        }
    }
}

TEST(HdlcRepair, PredictedOutcomesOnCapturesNearTheLengthLimits) {
    // Frames of the largest size, one octet over it, and far over it, followed
    // by a flag and a few bits: the octet limit of the frame buffer is crossed.
    Lcg rng{99};
    // 2123 data octets is the largest frame and 2124 is one over; 2300 is followed by a flag and
    // 150 zeros.
    for (size_t data_octets : {2123, 2124, 2300}) {
        for (bool scrambled : {false, true}) {
            std::vector<uint8_t> data = test_hdlc::ax25_frame("APRS", "N0CALL", {});
            while (data.size() < data_octets) data.push_back(static_cast<uint8_t>(rng.next()));
            HdlcBits bits;
            bits.flags(3).stuffed(with_fcs(data));
            if (data_octets == 2300) bits.flags(1).repeat(0, 150);
            LineEncoder encoder(scrambled);
            std::vector<uint8_t> line = encoder.encode(bits.bits());
            // One inversion somewhere between line bits 100 and 1099.
            line[100 + rng.below(1000)] ^= 1;
            const hdlc::RawCapture capture = capture_from_line(line, 23, scrambled);
            const std::vector<int32_t> single = hdlc::detail::single_outcomes(capture);
            // Random strides of 1 to 60 sample the candidates instead of checking every one.
            for (size_t i = 0; i < capture.raw_bits.size(); i += 1 + rng.below(60)) {
                ASSERT_EQ(single[i], plain_outcome(capture, {i}))
                    << data_octets << " " << scrambled << " i " << i;
            }
        }
    }
}

TEST(HdlcRepair, FastSearchesMatchPlainSearches) {
    Lcg rng{12345};
    int found_single = 0, found_double = 0;
    for (int round = 0; round < 150; ++round) {
        const hdlc::RawCapture capture = random_capture(rng, round % 2, 20);
        const auto single = hdlc::HdlcDecoder::try_fix_single_bit(capture);
        // The fast search must return the same result as the reference search, including no
        // result.
        ASSERT_EQ(single, hdlc::reference::fix_single_bit(capture)) << "round " << round;
        const auto pair = hdlc::HdlcDecoder::try_fix_double_bit(capture);
        ASSERT_EQ(pair, hdlc::reference::fix_double_bit(capture)) << "round " << round;
        found_single += single.has_value();
        found_double += pair.has_value();
    }
    // The cases must include successful repairs of both kinds.
    EXPECT_GT(found_single, 10);
    EXPECT_GT(found_double, 10);
}

}  // namespace
