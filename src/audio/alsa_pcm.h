#pragma once

// What the device list and the stream share of libasound's PCM calls: the
// text of a failed call, the PCM stream of a direction, the check of a name
// and owned hardware parameters. Included only by audio/alsa_devices.cpp and
// audio/alsa_stream.cpp.

#include <alsa/asoundlib.h>

#include <memory>
#include <string>

#include "audio/alsa_devices.h"
#include "result.h"

namespace alsa {

inline Error alsa_error(int err) {
    return Error{snd_strerror(err)};
}

// A name with a NUL byte would reach libasound cut short, as another name.
inline bool name_is_usable(const std::string& name) {
    return name.find('\0') == std::string::npos;
}

inline snd_pcm_stream_t stream_of(Direction direction) {
    return direction == Direction::Input ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
}

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

inline Result<HwParams> new_hw_params() {
    snd_pcm_hw_params_t* p = nullptr;
    const int err = snd_pcm_hw_params_malloc(&p);
    if (err < 0) return alsa_error(err);
    return HwParams(p);
}

}  // namespace alsa
