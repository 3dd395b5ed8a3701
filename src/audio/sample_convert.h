#pragma once

// Samples of other widths brought to signed 16 bits, as every source of the
// modem delivers them: file readers, the FLAC decoder, sound cards and the
// UDP source.

#include <cstdint>

namespace audio {

// One integer sample of `bits` bits brought to 16 bits: narrower samples are
// shifted up, wider ones shifted down arithmetically, the result clamped.
int16_t int_sample_to_i16(int32_t sample, unsigned bits);

// One 32-bit float sample brought to 16 bits: clamped to -1..1, scaled by 32767,
// truncated toward zero; NaN gives 0.
int16_t float_sample_to_i16(float sample);

}  // namespace audio
