/*
 * Keeps the parent's settings in four hash tables, keyed by channel or device id, each taking at
 * most kMaxStoredSettings keys. Every configure call checks for room before it writes, so a
 * refusal leaves all tables as they were. Lookups return pointers into the tables, or null. Gain
 * cells are shared pointers, and gain changes store into the existing cell rather than replacing
 * it, so a pipeline holding the cell sees the new value. The listing methods copy into ordered
 * maps or sort, so their results never follow hash order.
 */
#include "modem/station_settings.h"

#include <algorithm>
#include <memory>
#include <set>
#include <utility>

namespace modem {

namespace {

// One template serves const and non-const maps; auto* deduces a const pointer from a const map.
template <class Map>
auto* find_in(Map& map, uint32_t key) {
    auto found = map.find(key);
    return found == map.end() ? nullptr : &found->second;
}

// Whether `map` may take `key`: it holds it already, or fewer than the bound.
template <class Map>
Status room_for(const Map& map, uint32_t key, const char* what) {
    // An existing key passes even when the table is full, so it can still be replaced. With 256
    // entries a new key fails with "256 channels configured (limit 256)".
    if (map.size() < kMaxStoredSettings || map.contains(key)) return Status::success();
    return make_error("{} {} configured (limit {})", map.size(), what, kMaxStoredSettings);
}

}  // namespace

Status StationSettings::configure_channel(const ChannelConfig& config) {
    if (Status room = room_for(channel_configs_, config.channel, "channels"); !room) return room;
    channel_configs_.insert_or_assign(config.channel, config);
    return Status::success();
}

Status StationSettings::configure_audio(AudioConfig config) {
    // The id is read before config is moved into the table.
    const uint32_t device_id = config.device_id;
    // Every device with settings has a live gain, so the cells count them all.
    if (Status room = room_for(live_gains_, device_id, "devices"); !room) return room;
    set_live_gain(device_id, config.gain_db);
    audio_configs_.insert_or_assign(device_id, std::move(config));
    return Status::success();
}

Status StationSettings::set_device_gain(uint32_t device_id, float gain_db) {
    if (Status room = room_for(live_gains_, device_id, "devices"); !room) return room;
    // The stored config's gain follows the live gain, so audio() reports the current value.
    if (AudioConfig* stored = find_in(audio_configs_, device_id)) stored->gain_db = gain_db;
    set_live_gain(device_id, gain_db);
    return Status::success();
}

// configure_ptt itself checks nothing, so callers must ask here first.
Status StationSettings::may_configure_ptt(uint32_t channel) const {
    return room_for(ptt_configs_, channel, "channels with PTT settings");
}

void StationSettings::configure_ptt(uint32_t channel, PttConfig config) {
    ptt_configs_.insert_or_assign(channel, std::move(config));
}

const ChannelConfig* StationSettings::channel(uint32_t channel) const {
    return find_in(channel_configs_, channel);
}

const AudioConfig* StationSettings::audio(uint32_t device_id) const {
    return find_in(audio_configs_, device_id);
}

const PttConfig* StationSettings::ptt(uint32_t channel) const {
    return find_in(ptt_configs_, channel);
}

SharedGainCell StationSettings::live_gain(uint32_t device_id) const {
    const SharedGainCell* cell = find_in(live_gains_, device_id);
    return cell != nullptr ? *cell : nullptr;
}

SharedGainCell StationSettings::live_gain_or_make(uint32_t device_id, float gain_db) {
    // operator[] inserts an empty pointer for a new device. An existing cell keeps its current
    // gain, and gain_db is then ignored.
    SharedGainCell& cell = live_gains_[device_id];
    if (!cell) cell = std::make_shared<GainCell>(gain_db);
    return cell;
}

void StationSettings::set_live_gain(uint32_t device_id, float gain_db) {
    SharedGainCell& cell = live_gains_[device_id];
    if (cell) {
        // Storing into the cell, rather than replacing the pointer, keeps pipelines that already
        // share it in step.
        cell->store(gain_db);
    } else {
        cell = std::make_shared<GainCell>(gain_db);
    }
}

std::vector<uint32_t> StationSettings::channel_numbers() const {
    std::vector<uint32_t> channels;
    channels.reserve(channel_configs_.size());
    for (const auto& entry : channel_configs_) channels.push_back(entry.first);
    // Sorting is needed because the hash table's order is unspecified.
    std::sort(channels.begin(), channels.end());
    return channels;
}

std::map<uint32_t, std::vector<ChannelConfig>> StationSettings::channels_by_input_device() const {
    // Copying into a std::map orders the entries by channel, so each device's list is built in
    // ascending channel order.
    std::map<uint32_t, ChannelConfig> by_channel(channel_configs_.begin(), channel_configs_.end());
    std::map<uint32_t, std::vector<ChannelConfig>> groups;
    for (const auto& [channel, cfg] : by_channel) groups[cfg.input_device_id].push_back(cfg);
    // With no channels configured, a start still runs one default channel on device 0.
    if (groups.empty()) groups[0].push_back(default_channel_config());
    return groups;
}

std::vector<uint32_t> StationSettings::output_devices() const {
    std::map<uint32_t, uint32_t> by_channel;  // channel -> output device
    // The ordered copy decides which device comes first: channels 1→5, 2→0, 3→5 and 4→2 yield [5,
    // 2].
    for (const auto& [channel, cfg] : channel_configs_) by_channel[channel] = cfg.output_device_id;
    std::vector<uint32_t> devices;
    std::set<uint32_t> named;
    for (const auto& [channel, device_id] : by_channel) {
        if (device_id != 0 && named.insert(device_id).second) devices.push_back(device_id);
    }
    return devices;
}

TxSettings StationSettings::tx_settings(uint32_t channel) const {
    TxSettings settings;
    settings.channel = find_in(channel_configs_, channel);
    settings.ptt = find_in(ptt_configs_, channel);
    if (settings.channel != nullptr) {
        const uint32_t device_id = settings.channel->output_device_id;
        settings.output = find_in(audio_configs_, device_id);
        // gain_db stays empty when the output device has no cell, and the transmit roads then
        // apply no gain.
        if (const SharedGainCell* cell = find_in(live_gains_, device_id); cell && *cell) {
            settings.gain_db = (*cell)->load();
        }
    }
    return settings;
}

}  // namespace modem
