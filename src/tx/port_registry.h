#pragma once

// The port registry: builds a channel's PTT driver from its ConfigurePtt
// settings and keeps exactly one open handle per PTT device (serial ports and
// CM108 nodes by path, GPIO lines by chip path and line) and one object per
// rig-control daemon, so that channels can share them. The device layers
// (tx/ptt_device.h), the drivers (tx/ptt.h, tx/ptt_rigctld.h) and the daemons
// (tx/rigctld_daemon.h) stand below it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ipc/proto.h"
#include "result.h"
#include "tx/ptt.h"
#include "tx/ptt_device.h"
#include "tx/release_deadline.h"
#include "tx/rigctld_protocol.h"

namespace ptt_rigctld {
class DaemonTable;
}  // namespace ptt_rigctld

namespace ptt {

// The keying methods a ConfigurePtt may name.
enum class PttMethod : uint8_t {
    None,         // "none", or no method: nothing keys
    Vox,          // "vox": the radio keys on the audio itself
    DigirigTone,  // "digirig_tone": a tone beside the audio keys the radio
    SerialRts,    // "serial_rts"
    SerialDtr,    // "serial_dtr"
    Gpio,         // "gpio"
    Cm108,        // "cm108"
    Rigctld,      // "rigctld": the rig-control daemon
    Android,      // "android": refused on this platform
    Unknown,      // any other text
};

// The method `text` names; texts compare exactly (case-sensitive, no trimming).
PttMethod parse_ptt_method(std::string_view text);

// What a driver is built from: the fields of a ConfigurePtt that select and
// address the device. Plain data, so that the main thread can hand it to the
// thread that builds the driver.
struct PttSettings {
    PttMethod kind = PttMethod::None;  // what `method` names
    std::string method;                // as the parent sent it, for the lines that name it
    std::string device;                // path, or "host:port" for "rigctld"
    uint32_t gpio_pin = 0;
    uint32_t gpio_line = 0;
    bool invert = false;

    bool operator==(const PttSettings&) const = default;
};

// The driver settings of a ConfigurePtt's field values: the method is parsed
// here, once.
PttSettings ptt_settings(std::string method, std::string device, uint32_t gpio_pin,
                         uint32_t gpio_line, bool invert);

// The driver settings of `config`; its timing fields are not among them.
PttSettings ptt_settings(const ipc::proto::ConfigurePtt& config);

// How the registry opens devices; tests substitute fakes.
struct DeviceOpeners {
    std::function<Result<std::unique_ptr<ModemControlLines>>(const std::string& path)> serial;
    std::function<Result<std::unique_ptr<Cm108GpioControl>>(const std::string& path)> cm108;
    std::function<GpioResult<std::unique_ptr<GpiochipControl>>(const std::string& path,
                                                               uint32_t line)>
        gpio;

    // The system's serial ports, hidraw nodes and GPIO chips.
    static DeviceOpeners system();
};

// Builds PTT drivers from ConfigurePtt settings and keeps exactly one open
// handle per device: serial ports and CM108 nodes by path, GPIO lines by chip
// path and line, so that channels can share them. Handles stay open until the
// registry and every driver sharing them are gone, or until their device goes
// away, after which the next build or write on that path opens it afresh.
// Used from one thread (the transmit worker's); the drivers it builds may
// move to any thread.
class PortRegistry {
public:
    // Empty tables, the system's device openers, the daemon client's own
    // timings.
    PortRegistry();
    explicit PortRegistry(DeviceOpeners openers);
    // "rigctld" drivers and their daemons with `rigctld_timings`; the waits
    // of both end at `release_deadline` (none when null).
    PortRegistry(DeviceOpeners openers, const ptt_rigctld::Timings& rigctld_timings,
                 std::shared_ptr<const ReleaseDeadline> release_deadline = nullptr);
    PortRegistry(const PortRegistry&) = delete;
    PortRegistry& operator=(const PortRegistry&) = delete;
    // Its rig-control daemons end with it, all together: each makes one last
    // attempt at an unkey it is still owed (ptt_rigctld::DaemonTable).
    ~PortRegistry();

    // A driver for `settings`' method, device, gpio_pin, gpio_line and
    // invert. Every driver but NonePtt has written its unkeyed level once when
    // it is returned. Errors: the method's own texts, or the device layer's
    // unchanged; a failed build keeps every handle it opened. A "rigctld"
    // build connects and probes the daemon, which can take seconds.
    Result<std::unique_ptr<PttDriver>> build_driver(const PttSettings& settings);
    Result<std::unique_ptr<PttDriver>> build_driver(const ipc::proto::ConfigurePtt& config) {
        return build_driver(ptt_settings(config));
    }

    // A driver for line `line` of the serial port at `path`, opened or shared.
    Result<std::unique_ptr<SerialLinePtt>> serial_driver(const std::string& path, SerialLine line,
                                                         bool invert);

private:
    Result<std::unique_ptr<PttDriver>> cm108_driver(const std::string& path, uint32_t gpio_pin,
                                                    bool invert);
    Result<std::unique_ptr<PttDriver>> gpio_driver(const std::string& path, uint32_t line,
                                                   bool invert);
    // The table's handle for `key`, or a freshly opened line put under `key`.
    GpioResult<std::shared_ptr<SharedGpioLine>> gpio_line(const std::string& path, uint32_t line,
                                                          const std::string& key);
    Result<std::unique_ptr<PttDriver>> rigctld_driver(const std::string& device);

    DeviceOpeners openers_;
    std::unique_ptr<ptt_rigctld::DaemonTable> daemons_;  // the rig-control daemons, by address
    std::shared_ptr<SerialPortTable> serial_ports_;
    std::shared_ptr<Cm108Table> cm108_devices_;
    std::shared_ptr<GpioLineTable> gpio_lines_;
};

}  // namespace ptt
