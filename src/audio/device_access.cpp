/*
 * Adapts the ALSA layer to the DeviceAccess interface by forwarding each query to it, with
 * card-table and description reads going through the stored SystemFiles. Capture streams are built
 * as ALSA input streams and handed back behind CaptureStream, so callers start and close them
 * without seeing the ALSA type.
 */
#include "audio/device_access.h"

#include <utility>

#include "audio/alsa_card.h"

namespace soundcard {

namespace {

// Owns the alsa::Stream outright, so destroying this wrapper destroys the stream, which closes it.
class AlsaCaptureStream final : public CaptureStream {
public:
    explicit AlsaCaptureStream(alsa::Stream stream) : stream_(std::move(stream)) {}

    Status play() override { return stream_.play(); }
    void close() override { stream_.close(); }

private:
    alsa::Stream stream_;
};

}  // namespace

bool ioid_allows(const alsa::Device& device, alsa::Direction direction) {
    return alsa::ioid_allows(device.ioid, direction);
}

AlsaDeviceAccess::AlsaDeviceAccess(SystemFiles files) : files_(std::move(files)) {}

Result<std::vector<alsa::Device>> AlsaDeviceAccess::devices() {
    return alsa::list_devices();
}

std::optional<alsa::Device> AlsaDeviceAccess::default_device(alsa::Direction direction) {
    alsa::Device device = alsa::default_device();
    // Only the IOID hint is checked here and nothing is opened, so a returned default can still
    // fail to open later.
    if (!ioid_allows(device, direction)) return std::nullopt;
    return device;
}

bool AlsaDeviceAccess::supports(const alsa::Device& device, alsa::Direction direction) {
    return alsa::supports(device, direction);
}

Result<std::vector<alsa::SupportedConfig>> AlsaDeviceAccess::supported_configs(
    const alsa::Device& device, alsa::Direction direction) {
    return alsa::supported_configs(device, direction);
}

CardTable AlsaDeviceAccess::card_table() {
    return read_proc_asound_cards(files_);
}

std::string AlsaDeviceAccess::card_description(std::string_view name) {
    return alsa_card_description(name, files_);
}

Result<std::unique_ptr<CaptureStream>> AlsaDeviceAccess::build_capture(
    const alsa::Device& device, const alsa::StreamConfig& config, alsa::DataCallback data,
    alsa::ErrorCallback error) {
    Result<alsa::Stream> stream = alsa::build_stream(device, alsa::Direction::Input, config,
                                                     std::move(data), std::move(error));
    // The error passes through unchanged, still naming the ALSA call that failed.
    if (!stream) return stream.error();
    return std::unique_ptr<CaptureStream>(std::make_unique<AlsaCaptureStream>(std::move(*stream)));
}

}  // namespace soundcard
