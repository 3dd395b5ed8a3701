#pragma once

// The device list of libasound: its PCMs with names and descriptions, the
// directions a device serves, its configuration ranges, and the configuration
// chosen by default. Errors carry snd_strerror's text ("Invalid argument").
// The streams over these devices are in audio/alsa_stream.h.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace alsa {

// The one audio host, as it names itself.
inline constexpr std::string_view kHostName = "Alsa";

enum class Direction { Input, Output };

// The directions a listed device declares (its IOID hint; none means both).
enum class Ioid { Input, Output, Both };

// Whether a device declaring `ioid` may be opened for `direction`.
bool ioid_allows(Ioid ioid, Direction direction);

// A PCM as the device list gives it.
struct Device {
    std::string name;                        // the ALSA PCM name, e.g. "plughw:CARD=Device,DEV=0"
    std::optional<std::string> description;  // the DESC hint, possibly several lines
    Ioid ioid = Ioid::Both;

    bool operator==(const Device&) const = default;
};

// Every PCM of the device list, in list order; entries without a name are left out.
Result<std::vector<Device>> list_devices();

// The first line of the device's description; none without one.
std::optional<std::string> description_name(const Device& device);

// The device named "default", always present, with the description and IOID of
// the list's "default" entry if the list has one.
Device default_device();

// Whether the device can be opened in `direction`: false when its IOID rules
// the direction out, else a non-blocking open (closed at once) that succeeds
// or finds the device busy.
bool supports(const Device& device, Direction direction);

// default_device() when it has `direction`; none when its IOID rules the
// direction out or a non-blocking open that way finds no such stream (ENOENT):
// a playback-only default for capture, a capture-only one for playback. A
// default that fails otherwise (absent, busy) is returned, for the open to
// report.
std::optional<Device> default_device_for(Direction direction);

enum class SampleFormat { I16, F32, U16, I32, U32, I24, I8, U8, F64 };

// "I16", "F32", "U16", "I32", "U32", "I24", "I8", "U8", "F64".
std::string_view format_short_name(SampleFormat format);

// One configuration a device supports: a channel count with a rate range
// (bounds included) in one format.
struct SupportedConfig {
    uint16_t channels = 0;
    uint32_t min_sample_rate = 0;
    uint32_t max_sample_rate = 0;
    SampleFormat format = SampleFormat::I16;

    bool operator==(const SupportedConfig&) const = default;
};

// The device's configurations in `direction`, formats in SampleFormat order,
// then channel counts ascending (at most 32). A device whose rates are not a
// continuous range gives one single-rate entry per rate it takes among its
// bounds and the standard rates 8000..384000.
Result<std::vector<SupportedConfig>> supported_configs(const Device& device, Direction direction);

// The settings of a stream, and what default_config chooses.
struct StreamConfig {
    uint16_t channels = 1;
    uint32_t sample_rate = 48000;
    SampleFormat format = SampleFormat::I16;

    bool operator==(const StreamConfig&) const = default;
};

// libasound has no default configuration; this one is chosen from
// supported_configs: the fewest channels; I16, else F32, else the first format
// listed; 48000 Hz if held, else 44100, else the highest rate.
Result<StreamConfig> default_config(const Device& device, Direction direction);

// Keeps libasound's own error messages off standard error. Call it first thing.
void silence_library_log();

}  // namespace alsa
