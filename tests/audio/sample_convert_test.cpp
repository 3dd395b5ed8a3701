/*
 * Checks the two conversions to 16-bit samples against tables of inputs and expected outputs:
 * integer samples of a declared bit width, and float samples in the range -1 to 1.
 */
#include "audio/sample_convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace {

// Narrower samples shift left by 16 minus their width, so 127 of 8 bits becomes 127 << 8 = 32512.
// Wider ones shift right, so 524287 of 20 bits becomes 524287 >> 4 = 32767, and 15 of 20 bits
// becomes 15 >> 4 = 0.
TEST(SampleConvert, IntegerSamplesOfEveryWidthReachSixteenBits) {
    const struct {
        int32_t sample;
        unsigned bits;
        int16_t expected;
    } cases[] = {
        {127, 8, 32512},
        {-128, 8, -32768},
        {2047, 12, 32752},
        {-2048, 12, -32768},
        {-1, 12, -16},
        {-32768, 16, -32768},
        {524287, 20, 32767},
        {-524288, 20, -32768},
        {15, 20, 0},
        // Wider samples shift down arithmetically: small negatives stay -1.
        {-1, 24, -1},
        {256, 24, 1},
        {std::numeric_limits<int32_t>::min(), 32, -32768},
        {std::numeric_limits<int32_t>::max(), 32, 32767},
        // A sample beyond its declared width, or a width out of range, is clamped.
        {200, 8, 32767},
        {-40000, 16, -32768},
        {40000, 0, 32767},
        {-40000, 33, -32768},
    };
    // The trace names the sample and the width, so a failing row can be found in the table.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.sample << " of " << c.bits << " bits");
        EXPECT_EQ(audio::int_sample_to_i16(c.sample, c.bits), c.expected);
    }
}

TEST(SampleConvert, FloatSamplesAreClampedScaledAndTruncated) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float sample;
        int16_t expected;
    } cases[] = {
        {0.0f, 0},       {1.0f, 32767},
        {-1.0f, -32767}, {0.5f, 16383},
        {-0.5f, -16383}, {1.5f, 32767},
        {-1.5f, -32767}, {inf, 32767},
        {-inf, -32767},  {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sample);
        EXPECT_EQ(audio::float_sample_to_i16(c.sample), c.expected);
    }
}

}  // namespace
