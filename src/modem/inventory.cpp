/*
 * Builds the device inventory sent to the parent. select_devices lists the devices, keeps those
 * with accepted names that support the direction, indexes in-use names by card key and groups the
 * names per card; the two collectors then walk those groups in order. A group held by a pipeline
 * is reported from its configured settings without being opened; a free capture group is probed
 * member by member, and a free playback group is described from its first member's supported
 * configurations. enumerate_audio_devices joins capture and, when asked, playback entries, and a
 * stop request ends the walk at the next group or probe.
 */
#include "modem/inventory.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "audio/probe.h"
#include "ipc/utf8.h"

namespace modem {

namespace {

using ipc::proto::AudioDeviceInfo;

// Values written to each entry's kind field for capture and playback.
constexpr int kCaptureKind = 1;
constexpr int kPlaybackKind = 2;

bool considered_name(std::string_view name) {
    // Exact "default" or names starting "hw:" or "plughw:" pass: "plughw:1,0" is kept, "dmix:0" is
    // not.
    return name == "default" || name.starts_with("hw:") || name.starts_with("plughw:");
}

void append_once(std::vector<uint32_t>& values, uint32_t value) {
    // A linear search keeps the first-seen order; the lists are short (at most six rates).
    if (std::find(values.begin(), values.end(), value) == values.end()) values.push_back(value);
}

std::string card_description(soundcard::DeviceAccess& access, std::string_view name) {
    // Made valid UTF-8 here, so callers can pass it to base_entry, which stores the description
    // unchanged.
    return ipc::utf8::make_valid(access.card_description(name));
}

AudioDeviceInfo base_entry(std::string_view name, std::string_view stable_id, int kind,
                           std::string description) {
    AudioDeviceInfo info;
    info.set_name(ipc::utf8::make_valid(name));
    info.set_stable_id(ipc::utf8::make_valid(stable_id));
    info.set_kind(kind);
    // Host API is fixed and audio enhancements are always reported off.
    info.set_host_api(std::string(alsa::kHostName));
    info.set_description(std::move(description));
    info.set_audio_enhancements_enabled(false);
    return info;
}

AudioDeviceInfo in_use_entry(soundcard::DeviceAccess& access, const InUseEntry& entry, int kind,
                             bool recommended) {
    // The card description serves both as display name and description, and the configured name is
    // the stable id; only the configured rate and channel count are offered, and is_default is
    // always false.
    std::string description = card_description(access, entry.name);
    AudioDeviceInfo info = base_entry(description, entry.name, kind, description);
    info.add_sample_rates(entry.device.sample_rate);
    info.add_channel_counts(entry.device.channels);
    info.set_is_default(false);
    info.set_recommended(recommended);
    return info;
}

// A free device's entry, without rates, channel counts and recommendation.
AudioDeviceInfo free_entry(soundcard::DeviceAccess& access, const alsa::Device& device, int kind,
                           const std::optional<std::string>& default_name) {
    std::string description = card_description(access, device.name);
    // The description's first line when readable, else the card description; is_default compares
    // this display name with the default device's readable name.
    std::string name = readable_description_name(device).value_or(description);
    const bool is_default = default_name && name == *default_name;
    AudioDeviceInfo info = base_entry(name, device.name, kind, std::move(description));
    info.set_is_default(is_default);
    return info;
}

void set_lists(AudioDeviceInfo& info, const RatesAndChannels& lists) {
    for (uint32_t rate : lists.sample_rates) info.add_sample_rates(rate);
    for (uint32_t channels : lists.channel_counts) info.add_channel_counts(channels);
}

RatesAndChannels device_lists(soundcard::DeviceAccess& access, const alsa::Device& device,
                              alsa::Direction direction) {
    Result<std::vector<alsa::SupportedConfig>> ranges = access.supported_configs(device, direction);
    // A failed query yields empty lists, which both collectors treat as "nothing to offer".
    if (!ranges) return {};
    return collect_rates_and_channels(*ranges);
}

}  // namespace

const alsa::Device* DeviceSelection::kept_device(std::string_view id) const {
    for (const alsa::Device& device : kept) {
        if (device.name == id) return &device;
    }
    return nullptr;
}

std::optional<DeviceSelection> select_devices(soundcard::DeviceAccess& access,
                                              alsa::Direction direction,
                                              const InUseDevices& in_use) {
    Result<std::vector<alsa::Device>> listed = access.devices();
    // Without a device list there is no selection, and both collectors and the scan return empty.
    if (!listed) return std::nullopt;
    const soundcard::CardResolver resolver = soundcard::build_card_resolver(access.card_table());

    DeviceSelection selection;
    // in_use is ordered by name, so when two in-use names give one card key, try_emplace keeps the
    // alphabetically first.
    for (const auto& [name, device] : in_use) {
        selection.in_use.try_emplace(soundcard::alsa_canonical_key(name, resolver),
                                     InUseEntry{name, device});
    }
    for (alsa::Device& device : *listed) {
        // A name that is not UTF-8 text counts as one that cannot be read.
        if (!ipc::utf8::is_valid(device.name) || !considered_name(device.name)) continue;
        const bool group_in_use =
            selection.in_use.contains(soundcard::alsa_canonical_key(device.name, resolver));
        // A device whose card group a pipeline holds is judged by its IOID hint and is never
        // opened here; free devices are asked through access.supports.
        const bool supported = group_in_use ? soundcard::ioid_allows(device, direction)
                                            : access.supports(device, direction);
        // `device` is moved out of the listing, which is not used again.
        if (supported) selection.kept.push_back(std::move(device));
    }

    std::vector<std::string> names;
    for (const alsa::Device& device : selection.kept) names.push_back(device.name);
    // In-use names the listing did not keep are added, so a held card still forms a group and gets
    // an entry.
    for (const auto& entry : in_use) {
        if (selection.kept_device(entry.first) == nullptr) names.push_back(entry.first);
    }
    selection.groups = soundcard::group_alsa_cards(names, resolver);
    return selection;
}

RatesAndChannels collect_rates_and_channels(const std::vector<alsa::SupportedConfig>& ranges) {
    RatesAndChannels lists;
    for (const alsa::SupportedConfig& range : ranges) {
        // Example: ranges [8000–48000 Hz, 2 ch] then [44100–44100 Hz, 1 ch] give rates 8000,
        // 11025, 16000, 22050, 44100, 48000 and channels 2, 1; a rate outside the candidates, such
        // as 96000, never appears.
        for (uint32_t rate : kCandidateRates) {
            if (range.min_sample_rate <= rate && rate <= range.max_sample_rate) {
                append_once(lists.sample_rates, rate);
            }
        }
        append_once(lists.channel_counts, range.channels);
    }
    return lists;
}

std::optional<std::string> readable_description_name(const alsa::Device& device) {
    std::optional<std::string> name = alsa::description_name(device);
    // An unreadable name gives none, so free_entry falls back to the card description.
    if (name && !ipc::utf8::is_valid(*name)) return std::nullopt;
    return name;
}

std::vector<AudioDeviceInfo> collect_input_devices_linux(
    soundcard::DeviceAccess& access, const InUseDevices& in_use,
    const std::optional<std::string>& default_name, std::stop_token stop) {
    std::vector<AudioDeviceInfo> entries;
    std::optional<DeviceSelection> selection =
        select_devices(access, alsa::Direction::Input, in_use);
    if (!selection) return entries;
    for (const soundcard::AlsaCardGroup& group : selection->groups) {
        if (stop.stop_requested()) break;
        if (auto held = selection->in_use.find(group.key); held != selection->in_use.end()) {
            // A held capture card is always recommended.
            entries.push_back(in_use_entry(access, held->second, kCaptureKind, true));
            continue;
        }
        std::optional<std::string> chosen;
        // Members are probed in group order and the first that delivers is used; the stop is
        // checked before each probe because a probe opens the device.
        for (const std::string& member : group.members) {
            if (stop.stop_requested()) break;
            const alsa::Device* device = selection->kept_device(member);
            if (device != nullptr &&
                soundcard::probe_capture(access, *device, soundcard::kInventoryProbe)) {
                chosen = member;
                break;
            }
        }
        const bool probe_failed = !chosen;
        // With no member delivering, the group's first member is described instead, but it is not
        // recommended.
        const alsa::Device* device = selection->kept_device(chosen.value_or(group.members.front()));
        if (device == nullptr) continue;

        RatesAndChannels lists = device_lists(access, *device, alsa::Direction::Input);
        bool recommended = !probe_failed;
        if (lists.sample_rates.empty() || lists.channel_counts.empty()) {
            // Neither a probe result nor supported ranges: the group gets no entry.
            if (probe_failed) continue;
            // It delivered, so it is offered at the configuration it was probed with.
            Result<alsa::StreamConfig> probed = soundcard::pick_input_probe_config(access, *device);
            // The probe's own configuration is offered; if even that cannot be picked again, 48000
            // Hz and 1 channel are offered.
            lists.sample_rates = {probed ? probed->sample_rate : 48000u};
            lists.channel_counts = {probed ? uint32_t{probed->channels} : 1u};
            recommended = true;
        }
        AudioDeviceInfo info = free_entry(access, *device, kCaptureKind, default_name);
        set_lists(info, lists);
        info.set_recommended(recommended);
        entries.push_back(std::move(info));
    }
    return entries;
}

std::vector<AudioDeviceInfo> collect_output_devices_linux(
    soundcard::DeviceAccess& access, const InUseDevices& in_use,
    const std::optional<std::string>& default_name, std::stop_token stop) {
    std::vector<AudioDeviceInfo> entries;
    std::optional<DeviceSelection> selection =
        select_devices(access, alsa::Direction::Output, in_use);
    if (!selection) return entries;
    for (const soundcard::AlsaCardGroup& group : selection->groups) {
        if (stop.stop_requested()) break;
        if (auto held = selection->in_use.find(group.key); held != selection->in_use.end()) {
            entries.push_back(in_use_entry(access, held->second, kPlaybackKind,
                                           soundcard::is_recommended_pcm_id(held->second.name)));
            continue;
        }
        // Playback is never probed: only the first member is looked at, and a group with no
        // supported rate or channel count gets no entry.
        const alsa::Device* device = selection->kept_device(group.members.front());
        if (device == nullptr) continue;
        const RatesAndChannels lists = device_lists(access, *device, alsa::Direction::Output);
        if (lists.sample_rates.empty() || lists.channel_counts.empty()) continue;
        AudioDeviceInfo info = free_entry(access, *device, kPlaybackKind, default_name);
        set_lists(info, lists);
        info.set_recommended(soundcard::is_recommended_pcm_id(device->name));
        entries.push_back(std::move(info));
    }
    return entries;
}

std::vector<AudioDeviceInfo> enumerate_audio_devices(soundcard::DeviceAccess& access,
                                                     bool include_output,
                                                     const InUseDevices& capture_in_use,
                                                     const InUseDevices& playback_in_use,
                                                     std::stop_token stop) {
    // Default names are readable description names, the same form free_entry compares them
    // against.
    auto default_name = [&access](alsa::Direction direction) -> std::optional<std::string> {
        std::optional<alsa::Device> device = access.default_device(direction);
        if (!device) return std::nullopt;
        return readable_description_name(*device);
    };
    const std::optional<std::string> default_capture = default_name(alsa::Direction::Input);
    const std::optional<std::string> default_playback = default_name(alsa::Direction::Output);

    std::vector<AudioDeviceInfo> entries =
        collect_input_devices_linux(access, capture_in_use, default_capture, stop);
    // Playback is skipped once a stop was requested during capture, returning the capture entries
    // alone.
    if (include_output && !stop.stop_requested()) {
        std::vector<AudioDeviceInfo> playback =
            collect_output_devices_linux(access, playback_in_use, default_playback, stop);
        std::move(playback.begin(), playback.end(), std::back_inserter(entries));
    }
    return entries;
}

std::vector<AudioDeviceInfo> enumerate_audio_devices(bool include_output,
                                                     const InUseDevices& capture_in_use,
                                                     const InUseDevices& playback_in_use,
                                                     std::stop_token stop) {
    // The system overload opens a fresh AlsaDeviceAccess for each call.
    soundcard::AlsaDeviceAccess access;
    return enumerate_audio_devices(access, include_output, capture_in_use, playback_in_use, stop);
}

}  // namespace modem
