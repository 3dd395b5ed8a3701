#include "audio/sample_convert.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "num.h"

namespace audio {

namespace {

int16_t clamp_i16(int32_t v) {
    return static_cast<int16_t>(std::clamp<int32_t>(v, std::numeric_limits<int16_t>::min(),
                                                    std::numeric_limits<int16_t>::max()));
}

}  // namespace

int16_t int_sample_to_i16(int32_t sample, unsigned bits) {
    if (bits == 16 || bits == 0 || bits > 32) return clamp_i16(sample);
    if (bits < 16) {
        // Multiplying instead of shifting keeps negative samples well defined.
        int64_t scaled = static_cast<int64_t>(sample) * (int64_t{1} << (16 - bits));
        return static_cast<int16_t>(std::clamp<int64_t>(scaled, -32768, 32767));
    }
    return clamp_i16(sample >> (bits - 16));
}

int16_t float_sample_to_i16(float sample) {
    // std::clamp keeps NaN as it is; saturate_cast then turns it into 0.
    float clamped = std::isnan(sample) ? sample : std::clamp(sample, -1.0f, 1.0f);
    return num::saturate_cast<int16_t>(clamped * 32767.0f);
}

}  // namespace audio
