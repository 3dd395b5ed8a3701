/*
 * Checks the HDLC transmit encoder, which turns a byte frame into line levels: leading flags, the
 * data, a 16-bit FCS, then trailing flags, with a zero stuffed after every five ones outside the
 * flags. encode's second and third arguments are the counts of leading and trailing flags, as the
 * 8 + 16 + 8 size of the empty frame shows. Most tests compare hdlc_encode::encode with
 * tx_reference, decode the levels back to bits with tx_reference::nrzi_bits, or feed them to
 * hdlc::HdlcDecoder. One test drives HdlcEncoder's send_bit and push_flags directly to check that
 * a flag resets the run of ones.
 */
#include "tx/hdlc_encode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

#include "hdlc.h"
#include "support/tx_reference.h"

namespace {

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

// Read as NRZI, where a zero toggles the level, these are the flag bits 0,1,1,1,1,1,1,0 starting
// from a low line: the first zero raises it, the six ones hold it and the last zero drops it.
const std::vector<uint8_t> kFlagLevels = {1, 1, 1, 1, 1, 1, 1, 0};

}  // namespace

TEST(HdlcEncode, ReferenceCrcHasTheKnownCheckValue) {
    // CRC-16/X.25 of "123456789" is 0x906E; the FCS of nothing is 0x0000.
    EXPECT_EQ(tx_reference::fcs(bytes("123456789")), 0x906E);
    EXPECT_EQ(tx_reference::fcs({}), 0x0000);
}

TEST(HdlcEncode, MatchesReferenceForEverySingleByteAndLongerFrames) {
    // Every single byte covers stuffing in data and FCS alike, including a
    // stuffed zero after the very last FCS bit.
    bool stuffed_after_last_fcs_bit = false;
    for (int b = 0; b < 256; ++b) {
        const std::vector<uint8_t> data = {static_cast<uint8_t>(b)};
        const std::vector<uint8_t> levels = hdlc_encode::encode(data, 1, 1);
        ASSERT_EQ(levels, tx_reference::encode(data, 1, 1)) << b;
        // FCS bits 10..15 sent as 0, 1, 1, 1, 1, 1: the fifth one is the last bit.
        stuffed_after_last_fcs_bit |= (tx_reference::fcs(data) >> 10) == 0x3E;
    }
    // Proves that at least one of the 256 FCS values ends in that run, so the loop above really
    // covered the stuffed zero after the last bit.
    EXPECT_TRUE(stuffed_after_last_fcs_bit);

    std::mt19937 rng(5);
    for (size_t n : {2u, 15u, 17u, 100u, 400u}) {
        std::vector<uint8_t> data(n);
        // About a quarter of the bytes are 0xFF, to force long runs of ones and so stuffing; the
        // rest take a second draw.
        for (uint8_t& b : data) b = rng() % 4 == 0 ? 0xFF : rng() & 0xFF;
        EXPECT_EQ(hdlc_encode::encode(data, 3, 2), tx_reference::encode(data, 3, 2)) << n;
    }
}

TEST(HdlcEncode, FlagsOpenAtLevelOneAndAreNeverStuffed) {
    // With no data the frame still holds an FCS, so at least the 16 levels of the two leading
    // flags come first, and both must match kFlagLevels exactly.
    const std::vector<uint8_t> levels = hdlc_encode::encode({}, 2, 0);
    ASSERT_GE(levels.size(), 16u);
    EXPECT_EQ(std::vector<uint8_t>(levels.begin(), levels.begin() + 8), kFlagLevels);
    EXPECT_EQ(std::vector<uint8_t>(levels.begin() + 8, levels.begin() + 16), kFlagLevels);
}

TEST(HdlcEncode, EmptyDataSendsAnAllZeroFcs) {
    const std::vector<uint8_t> levels = hdlc_encode::encode({}, 1, 1);
    // One flag, 16 FCS bits and one flag make 8 + 16 + 8 = 32 levels, so an empty frame adds no
    // data bits and no stuffed zero.
    ASSERT_EQ(levels.size(), 8u + 16u + 8u);
    const std::vector<uint8_t> bits = tx_reference::nrzi_bits(levels);
    for (size_t i = 8; i < 24; ++i) EXPECT_EQ(bits[i], 0) << i;
    EXPECT_EQ(std::vector<uint8_t>(bits.begin() + 24, bits.end()),
              (std::vector<uint8_t>{0, 1, 1, 1, 1, 1, 1, 0}));
}

TEST(HdlcEncode, ByteFFIsFiveOnesStuffedZeroThreeOnes) {
    // With no flags the first bits are the data's own: 0xFF is eight ones, and a zero follows the
    // fifth.
    const std::vector<uint8_t> levels = hdlc_encode::encode(std::vector<uint8_t>{0xFF}, 0, 0);
    const std::vector<uint8_t> bits = tx_reference::nrzi_bits(levels);
    ASSERT_GE(bits.size(), 9u);
    EXPECT_EQ(std::vector<uint8_t>(bits.begin(), bits.begin() + 9),
              (std::vector<uint8_t>{1, 1, 1, 1, 1, 0, 1, 1, 1}));
}

TEST(HdlcEncoder, FlagsResetTheRunOfOnes) {
    hdlc_encode::HdlcEncoder encoder;
    for (int i = 0; i < 4; ++i) encoder.send_bit(true);
    encoder.push_flags(1);
    for (int i = 0; i < 4; ++i) encoder.send_bit(true);
    // The four ones before the flag do not carry over: 4 + 8 + 4 = 16 levels.
    EXPECT_EQ(encoder.levels().size(), 16u);  // nothing stuffed
    encoder.send_bit(true);
    // The fifth one after the flag brings its stuffed zero: 16 + 1 + 1 = 18.
    EXPECT_EQ(encoder.levels().size(), 18u);  // fifth one, then the stuffed zero
    encoder.push_flags(0);
    // A count of zero adds no levels.
    EXPECT_EQ(encoder.levels().size(), 18u);
}

TEST(HdlcEncode, ReceiveDecoderGivesBackTheData) {
    std::mt19937 rng(9);
    std::vector<std::vector<uint8_t>> frames;
    for (size_t n : {15u, 16u, 64u, 300u, 2123u}) {
        std::vector<uint8_t> data(n);
        // The draws favour 0xFF and 0x7E, which produce runs of ones and flag patterns inside the
        // data.
        for (uint8_t& b : data) b = rng() % 3 == 0 ? 0xFF : rng() % 7 == 0 ? 0x7E : rng() & 0xFF;
        frames.push_back(data);
    }
    frames.push_back(bytes("with one flag on each side"));

    for (const std::vector<uint8_t>& data : frames) {
        // Even sizes get one leading flag and odd sizes get 45. The 26-byte text frame below is
        // even, so it gets one flag on each side, as its text says.
        const uint64_t pre = data.size() % 2 == 0 ? 1 : 45;
        hdlc::HdlcDecoder decoder(0, 0, 0);
        std::vector<hdlc::DecodedFrame> decoded;
        for (uint8_t level : hdlc_encode::encode(data, pre, 1)) {
            if (auto frame = decoder.process_bit(level).frame) decoded.push_back(*frame);
        }
        // Each run must yield exactly one frame, with the data intact, no retry count and no FCS
        // failure.
        ASSERT_EQ(decoded.size(), 1u) << data.size();
        EXPECT_EQ(decoded[0].data, data);
        EXPECT_EQ(decoded[0].retry, 0);
        EXPECT_EQ(decoder.bad_fcs(), 0u);
    }
}
