/*
 * Lists libasound's PCM devices from name hints, checks which directions a device opens in, and
 * enumerates the configurations each supports. supported_configs opens the PCM non-blocking,
 * narrows copies of its full hardware-parameter space first by format and then by channel count,
 * and append_rate_ranges turns each narrowed space into entries. default_config picks one stream
 * configuration from that list. The PCMs these functions open are closed before they return,
 * through PcmHandle or right after the open.
 */
#include "audio/alsa_devices.h"

#include <alsa/asoundlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "audio/alsa_pcm.h"

namespace alsa {

namespace {

// A hint field as an owned text; none when the hint lacks it.
std::optional<std::string> hint_field(const void* hint, const char* id) {
    // The library hands back an allocated text, which is copied and then freed here.
    char* value = snd_device_name_get_hint(hint, id);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    std::free(value);
    return text;
}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

// Non-blocking, so a busy device fails at once instead of waiting; the NUL check comes first
// because c_str would pass libasound a shorter name.
Result<PcmHandle> open_pcm(const Device& device, Direction direction) {
    if (!name_is_usable(device.name)) return alsa_error(-EINVAL);
    snd_pcm_t* pcm = nullptr;
    const int err = snd_pcm_open(&pcm, device.name.c_str(), stream_of(direction), SND_PCM_NONBLOCK);
    if (err < 0) return alsa_error(err);
    return PcmHandle(pcm);
}

// The library's formats that stand for one of ours, tried in order.
struct FormatRow {
    // The second format is tried only when the first is refused; SND_PCM_FORMAT_UNKNOWN marks no
    // second choice.
    SampleFormat format;
    std::array<snd_pcm_format_t, 2> pcm_formats;
};
// I24 tries 24-bit samples in 4 bytes first, then packed 3-byte little-endian samples.
constexpr std::array<FormatRow, 9> kFormatRows = {{
    {SampleFormat::I16, {SND_PCM_FORMAT_S16, SND_PCM_FORMAT_UNKNOWN}},
    {SampleFormat::F32, {SND_PCM_FORMAT_FLOAT, SND_PCM_FORMAT_UNKNOWN}},
    {SampleFormat::U16, {SND_PCM_FORMAT_U16, SND_PCM_FORMAT_UNKNOWN}},
    {SampleFormat::I32, {SND_PCM_FORMAT_S32, SND_PCM_FORMAT_UNKNOWN}},
    {SampleFormat::U32, {SND_PCM_FORMAT_U32, SND_PCM_FORMAT_UNKNOWN}},
    {SampleFormat::I24, {SND_PCM_FORMAT_S24, SND_PCM_FORMAT_S24_3LE}},
    {SampleFormat::I8, {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_UNKNOWN}},
    {SampleFormat::U8, {SND_PCM_FORMAT_U8, SND_PCM_FORMAT_UNKNOWN}},
    {SampleFormat::F64, {SND_PCM_FORMAT_FLOAT64, SND_PCM_FORMAT_UNKNOWN}},
}};

// The rates tried one by one on a device whose rates are not a continuous range.
constexpr std::array<uint32_t, 14> kStandardRates = {8000,   11025,  16000,  22050, 32000,
                                                     44100,  48000,  64000,  88200, 96000,
                                                     176400, 192000, 352800, 384000};

// Channel counts above this are never tested or listed, which bounds the per-count probe loop.
constexpr unsigned kMaxChannels = 32;

// Appends the rate ranges of one (format, channel count) space.
void append_rate_ranges(snd_pcm_t* pcm, snd_pcm_hw_params_t* space, SampleFormat format,
                        uint16_t channels, std::vector<SupportedConfig>& out) {
    unsigned min_rate = 0, max_rate = 0;
    int dir = 0;
    // A positive dir means the true minimum lies just above the integer given, so it is raised by
    // one.
    if (snd_pcm_hw_params_get_rate_min(space, &min_rate, &dir) < 0) return;
    if (dir > 0) ++min_rate;
    dir = 0;
    if (snd_pcm_hw_params_get_rate_max(space, &max_rate, &dir) < 0) return;
    // A negative dir at the maximum means the bound is open, so it is lowered by one.
    if (dir < 0 && max_rate > 0) --max_rate;
    if (min_rate > max_rate) return;
    // The range counts as continuous when the rate just above its minimum is taken; 8000..48000
    // accepting 8001 gives one entry {8000, 48000}.
    if (min_rate == max_rate || snd_pcm_hw_params_test_rate(pcm, space, min_rate + 1, 0) == 0) {
        out.push_back({channels, min_rate, max_rate, format});
        return;
    }
    // Separate rates: a device holding 44100 and 48000 must not seem to hold 46000.
    std::vector<uint32_t> candidates = {min_rate};
    // Only standard rates strictly between the bounds are added, so no candidate appears twice;
    // with bounds 44100 and 48000 the candidates are just those two, each tested alone.
    for (uint32_t r : kStandardRates) {
        if (r > min_rate && r < max_rate) candidates.push_back(r);
    }
    candidates.push_back(max_rate);
    for (uint32_t r : candidates) {
        if (snd_pcm_hw_params_test_rate(pcm, space, r, 0) == 0) {
            out.push_back({channels, r, r, format});
        }
    }
}

// Discards every message libasound would print.
void quiet_handler(const char*, int, const char*, int, const char*, ...) {}

}  // namespace

// Both allows either direction; otherwise the declared direction must equal the one asked.
bool ioid_allows(Ioid ioid, Direction direction) {
    if (ioid == Ioid::Both) return true;
    return (ioid == Ioid::Input) == (direction == Direction::Input);
}

Result<std::vector<Device>> list_devices() {
    void** hints = nullptr;
    // Card -1 asks for the hints of every card.
    const int err = snd_device_name_hint(-1, "pcm", &hints);
    if (err < 0) return alsa_error(err);
    std::vector<Device> devices;
    // The hint list ends with a null entry.
    for (void** hint = hints; *hint != nullptr; ++hint) {
        std::optional<std::string> name = hint_field(*hint, "NAME");
        if (!name) continue;
        Device device{std::move(*name), hint_field(*hint, "DESC"), Ioid::Both};
        const std::optional<std::string> ioid = hint_field(*hint, "IOID");
        // Any other IOID value, or none, leaves the device at Both.
        if (ioid == "Input") device.ioid = Ioid::Input;
        if (ioid == "Output") device.ioid = Ioid::Output;
        devices.push_back(std::move(device));
    }
    // Freed only after every field was copied into owned texts.
    snd_device_name_free_hint(hints);
    return devices;
}

std::optional<std::string> description_name(const Device& device) {
    if (!device.description) return std::nullopt;
    const std::string& text = *device.description;
    // Without a newline, find gives npos and the whole description is returned.
    return text.substr(0, text.find('\n'));
}

Device default_device() {
    Result<std::vector<Device>> devices = list_devices();
    if (devices) {
        for (Device& device : *devices) {
            if (device.name == "default") return std::move(device);
        }
    }
    // Reached when listing fails or no entry is named "default".
    return Device{"default", std::nullopt, Ioid::Both};
}

bool supports(const Device& device, Direction direction) {
    if (!ioid_allows(device.ioid, direction) || !name_is_usable(device.name)) return false;
    snd_pcm_t* pcm = nullptr;
    const int err = snd_pcm_open(&pcm, device.name.c_str(), stream_of(direction), SND_PCM_NONBLOCK);
    // The probe PCM is closed at once; only the open's result matters.
    if (err == 0) snd_pcm_close(pcm);
    // A busy card is still a card.
    return err == 0 || err == -EBUSY;
}

std::optional<Device> default_device_for(Direction direction) {
    Device device = default_device();
    if (!ioid_allows(device.ioid, direction)) return std::nullopt;
    // ENOENT is a device without that direction (a playback-only card asked
    // to capture); any other failure, such as an unplugged card (ENODEV), is
    // left for the open to report as it is.
    snd_pcm_t* pcm = nullptr;
    const int err = snd_pcm_open(&pcm, device.name.c_str(), stream_of(direction), SND_PCM_NONBLOCK);
    if (err == 0) snd_pcm_close(pcm);
    if (err == -ENOENT) return std::nullopt;
    return device;
}

std::string_view format_short_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16:
            return "I16";
        case SampleFormat::F32:
            return "F32";
        case SampleFormat::U16:
            return "U16";
        case SampleFormat::I32:
            return "I32";
        case SampleFormat::U32:
            return "U32";
        case SampleFormat::I24:
            return "I24";
        case SampleFormat::I8:
            return "I8";
        case SampleFormat::U8:
            return "U8";
        case SampleFormat::F64:
            return "F64";
    }
    // Reached only for a value outside the enumeration's named members.
    return "?";
}

Result<std::vector<SupportedConfig>> supported_configs(const Device& device, Direction direction) {
    Result<PcmHandle> pcm = open_pcm(device, direction);
    if (!pcm) return pcm.error();
    // All three spaces are allocated before any is used; any keeps the full space limited to
    // interleaved read/write access.
    Result<HwParams> any = new_hw_params();
    Result<HwParams> format_space = new_hw_params();
    Result<HwParams> channel_space = new_hw_params();
    if (!any) return any.error();
    if (!format_space) return format_space.error();
    if (!channel_space) return channel_space.error();
    snd_pcm_t* p = pcm->get();
    int err = snd_pcm_hw_params_any(p, any->get());
    if (err < 0) return alsa_error(err);
    err = snd_pcm_hw_params_set_access(p, any->get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err < 0) return alsa_error(err);

    std::vector<SupportedConfig> configs;
    for (const FormatRow& row : kFormatRows) {
        bool found = false;
        for (snd_pcm_format_t f : row.pcm_formats) {
            if (f == SND_PCM_FORMAT_UNKNOWN) continue;
            // Each format attempt starts from a fresh copy of the full space, so a refused format
            // leaves no narrowing behind.
            snd_pcm_hw_params_copy(format_space->get(), any->get());
            if (snd_pcm_hw_params_set_format(p, format_space->get(), f) == 0) {
                found = true;
                break;
            }
        }
        // A format the device refuses contributes no entries at all.
        if (!found) continue;
        unsigned min_channels = 0, max_channels = 0;
        if (snd_pcm_hw_params_get_channels_min(format_space->get(), &min_channels) < 0 ||
            snd_pcm_hw_params_get_channels_max(format_space->get(), &max_channels) < 0) {
            continue;
        }
        // Counts can have holes: each is tested.
        for (unsigned c = std::max(min_channels, 1u); c <= std::min(max_channels, kMaxChannels);
             ++c) {
            // Testing first avoids copying for counts the format space refuses; the copy then
            // keeps the format narrowing while adding the channel count.
            if (snd_pcm_hw_params_test_channels(p, format_space->get(), c) != 0) continue;
            snd_pcm_hw_params_copy(channel_space->get(), format_space->get());
            if (snd_pcm_hw_params_set_channels(p, channel_space->get(), c) != 0) continue;
            append_rate_ranges(p, channel_space->get(), row.format, static_cast<uint16_t>(c),
                               configs);
        }
    }
    return configs;
}

Result<StreamConfig> default_config(const Device& device, Direction direction) {
    Result<std::vector<SupportedConfig>> listed = supported_configs(device, direction);
    if (!listed) return listed.error();
    const std::vector<SupportedConfig>& configs = *listed;
    if (configs.empty()) return make_error("no supported configuration");
    uint16_t channels = configs.front().channels;
    // The fewest channels any entry offers.
    for (const SupportedConfig& c : configs) channels = std::min(channels, c.channels);
    std::optional<SampleFormat> format;
    // I16 is checked across every entry before F32 is considered, so I16 wins whenever it exists
    // at that channel count.
    for (SampleFormat wanted : {SampleFormat::I16, SampleFormat::F32}) {
        for (const SupportedConfig& c : configs) {
            if (!format && c.channels == channels && c.format == wanted) format = wanted;
        }
    }
    if (!format) {
        // Always finds a format, since the channel count came from some entry.
        for (const SupportedConfig& c : configs) {
            if (!format && c.channels == channels) format = c.format;
        }
    }
    // True when any entry at the chosen count and format covers the rate, bounds included.
    auto held = [&](uint32_t rate) {
        return std::any_of(configs.begin(), configs.end(), [&](const SupportedConfig& c) {
            return c.channels == channels && c.format == *format && c.min_sample_rate <= rate &&
                   rate <= c.max_sample_rate;
        });
    };
    uint32_t rate = 0;
    if (held(48000)) {
        rate = 48000;
    } else if (held(44100)) {
        rate = 44100;
    } else {
        // Otherwise the highest maximum wins: entries 8000..16000 and 22050..22050 give 22050.
        for (const SupportedConfig& c : configs) {
            if (c.channels == channels && c.format == *format)
                rate = std::max(rate, c.max_sample_rate);
        }
    }
    return StreamConfig{channels, rate, *format};
}

void silence_library_log() {
    // The handler is process-wide, so every later libasound call in the process is silenced.
    snd_lib_error_set_handler(quiet_handler);
}

}  // namespace alsa
