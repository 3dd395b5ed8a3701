/*
 * Builds PTT drivers from their settings, sharing each opened device among the drivers that name
 * it. DeviceOpeners holds the functions that open a serial port, a CM108 device or a GPIO line:
 * system() gives the Unix and Linux ones, and a registry built with other openers uses those
 * instead. build_driver parses nothing itself: it dispatches on the kind that ptt_settings parsed
 * from the method text. Serial, CM108 and GPIO drivers get their device through the registry's
 * shared tables and must write the unkeyed level once before they are handed out. Rigctld drivers
 * connect through the registry's daemon table.
 */
#include "tx/port_registry.h"

#include <map>
#include <utility>

#include <fmt/format.h>

#include "logging.h"
#include "tx/ptt_cm108_unix.h"
#include "tx/ptt_gpio_linux.h"
#include "tx/ptt_rigctld.h"
#include "tx/ptt_unix.h"
#include "tx/rigctld_daemon.h"

namespace ptt {

namespace {

// Turns a result holding a concrete driver into one holding a PttDriver pointer, passing an error
// through unchanged.
template <class Derived>
Result<std::unique_ptr<PttDriver>> as_driver(Result<std::unique_ptr<Derived>> built) {
    if (!built.ok()) return built.error();
    return std::unique_ptr<PttDriver>(std::move(built).value());
}

}  // namespace

// --- DeviceOpeners ---------------------------------------------------------

DeviceOpeners DeviceOpeners::system() {
    DeviceOpeners openers;
    // Each opener opens the device, then moves the opened object onto the heap behind its
    // interface, so the tables depend only on the interface.
    openers.serial = [](const std::string& path) -> Result<std::unique_ptr<ModemControlLines>> {
        auto opened = ptt_unix::UnixSerialLines::open(path);
        if (!opened.ok()) return opened.error();
        return std::unique_ptr<ModemControlLines>(
            std::make_unique<ptt_unix::UnixSerialLines>(std::move(opened).value()));
    };
    openers.cm108 = [](const std::string& path) -> Result<std::unique_ptr<Cm108GpioControl>> {
        auto opened = ptt_cm108_unix::UnixCm108Gpio::open(path);
        if (!opened.ok()) return opened.error();
        return std::unique_ptr<Cm108GpioControl>(
            std::make_unique<ptt_cm108_unix::UnixCm108Gpio>(std::move(opened).value()));
    };
    // The GPIO opener returns a GpioResult rather than a Result; gpio_driver converts its error by
    // text.
    openers.gpio = [](const std::string& path,
                      uint32_t line) -> GpioResult<std::unique_ptr<GpiochipControl>> {
        auto opened = ptt_gpio_linux::LinuxGpiochip::open(path, line);
        if (!opened.ok()) return opened.error();
        return std::unique_ptr<GpiochipControl>(
            std::make_unique<ptt_gpio_linux::LinuxGpiochip>(std::move(opened).value()));
    };
    return openers;
}

// --- PortRegistry ----------------------------------------------------------

PortRegistry::PortRegistry() : PortRegistry(DeviceOpeners::system()) {}

PortRegistry::PortRegistry(DeviceOpeners openers)
    : PortRegistry(std::move(openers), ptt_rigctld::Timings{}) {}

// Members are initialised in declaration order, not in the order of this list. serial_ports_ and
// cm108_devices_ read openers_ after it has taken the moved openers, so openers_ must stay
// declared before them. The GPIO table takes no opener because gpio_line opens lines itself.
PortRegistry::PortRegistry(DeviceOpeners openers, const ptt_rigctld::Timings& rigctld_timings,
                           std::shared_ptr<const ReleaseDeadline> release_deadline)
    : openers_(std::move(openers)),
      daemons_(
          std::make_unique<ptt_rigctld::DaemonTable>(rigctld_timings, std::move(release_deadline))),
      serial_ports_(std::make_shared<SerialPortTable>(openers_.serial)),
      cm108_devices_(std::make_shared<Cm108Table>(openers_.cm108)),
      gpio_lines_(std::make_shared<GpioLineTable>()) {}

PortRegistry::~PortRegistry() = default;

// "rigctld": the rig-control daemon at `device` ("host:port"). The client's
// connect sequence writes the initial unkey itself.
Result<std::unique_ptr<PttDriver>> PortRegistry::rigctld_driver(const std::string& device) {
    // An empty device is refused before any connection is tried.
    if (device.empty()) return make_error("rigctld ptt: device (host:port) is empty");
    auto connected = ptt_rigctld::RigctldPtt::connect(device, daemons_->timings(), daemons_.get());
    if (!connected.ok()) return connected.error();
    return std::unique_ptr<PttDriver>(std::move(connected).value());
}

PttMethod parse_ptt_method(std::string_view text) {
    // An empty text counts as none. Any text not listed gives Unknown, which build_driver turns
    // into an error naming the text.
    if (text.empty() || text == "none") return PttMethod::None;
    if (text == "vox") return PttMethod::Vox;
    if (text == "digirig_tone") return PttMethod::DigirigTone;
    if (text == "serial_rts") return PttMethod::SerialRts;
    if (text == "serial_dtr") return PttMethod::SerialDtr;
    if (text == "gpio") return PttMethod::Gpio;
    if (text == "cm108") return PttMethod::Cm108;
    if (text == "rigctld") return PttMethod::Rigctld;
    if (text == "android") return PttMethod::Android;
    return PttMethod::Unknown;
}

PttSettings ptt_settings(std::string method, std::string device, uint32_t gpio_pin,
                         uint32_t gpio_line, bool invert) {
    // The kind is parsed in its own statement, before `method` is moved into the settings, so the
    // parse never reads a moved-from string.
    const PttMethod kind = parse_ptt_method(method);
    return PttSettings{kind, std::move(method), std::move(device), gpio_pin, gpio_line, invert};
}

PttSettings ptt_settings(const ipc::proto::ConfigurePtt& config) {
    return ptt_settings(config.method(), config.device(), config.gpio_pin(), config.gpio_line(),
                        config.invert());
}

Result<std::unique_ptr<PttDriver>> PortRegistry::build_driver(const PttSettings& settings) {
    switch (settings.kind) {
        // These three methods drive no line, so they all get the same driver that does nothing.
        case PttMethod::None:
        case PttMethod::Vox:
        case PttMethod::DigirigTone:
            return std::unique_ptr<PttDriver>(std::make_unique<NonePtt>());
        case PttMethod::SerialRts:
            return as_driver(serial_driver(settings.device, SerialLine::Rts, settings.invert));
        case PttMethod::SerialDtr:
            return as_driver(serial_driver(settings.device, SerialLine::Dtr, settings.invert));
        case PttMethod::Gpio:
            return gpio_driver(settings.device, settings.gpio_line, settings.invert);
        case PttMethod::Cm108:
            return cm108_driver(settings.device, settings.gpio_pin, settings.invert);
        case PttMethod::Rigctld:
            return rigctld_driver(settings.device);
        case PttMethod::Android:
            return make_error("android ptt method is only valid on Android targets");
        // Unknown, and any value outside the enum, leaves the switch and reaches the error below.
        case PttMethod::Unknown:
            break;
    }
    return make_error("unknown ptt method '{}'", logging::shown(settings.method));
}

Result<std::unique_ptr<SerialLinePtt>> PortRegistry::serial_driver(const std::string& path,
                                                                   SerialLine line, bool invert) {
    if (path.empty()) return make_error("serial ptt: device path is empty");
    // Only the shared port comes from the table. Each driver gets its own line and inversion on
    // top of it.
    auto port = serial_ports_->share(path);
    if (!port.ok()) return port.error();
    auto driver =
        std::make_unique<SerialLinePtt>(serial_ports_, path, std::move(port).value(), line, invert);
    // On failure the discarded driver's release writes the unkeyed level once more.
    if (Status unkeyed = driver->set(false); !unkeyed.ok()) return unkeyed.error();
    return driver;
}

Result<std::unique_ptr<PttDriver>> PortRegistry::cm108_driver(const std::string& path,
                                                              uint32_t gpio_pin, bool invert) {
    // A pin of 0 takes the default 3, so 0 passes the range check. For example, gpio_pin 0 drives
    // pin 3, while gpio_pin 9 fails with "cm108 gpio_pin 9 out of range (1-8)".
    const uint32_t pin = gpio_pin == 0 ? 3 : gpio_pin;
    if (pin > 8) return make_error("cm108 gpio_pin {} out of range (1-8)", gpio_pin);
    if (path.empty()) return make_error("cm108 ptt: device path is empty");
    auto hid = cm108_devices_->share(path);
    if (!hid.ok()) return hid.error();
    auto driver = std::make_unique<Cm108Ptt>(cm108_devices_, path, std::move(hid).value(),
                                             static_cast<uint8_t>(pin), invert);
    // As for a serial line, a driver that cannot write the unkeyed level is not returned.
    if (Status unkeyed = driver->set(false); !unkeyed.ok()) return unkeyed.error();
    return std::unique_ptr<PttDriver>(std::move(driver));
}

Result<std::unique_ptr<PttDriver>> PortRegistry::gpio_driver(const std::string& path, uint32_t line,
                                                             bool invert) {
    if (path.empty()) return make_error("gpio ptt: device path is empty");
    // The key made from path and line names the table entry that every driver of the same chip and
    // line shares.
    const std::string key = gpio_key(path, line);
    auto chip = gpio_line(path, line, key);
    // The GpioResult error is rebuilt as an Error from its text.
    if (!chip.ok()) return Error{chip.error().text()};
    auto driver =
        std::make_unique<GpioPtt>(path, std::move(chip).value(), gpio_lines_, line, invert);
    if (Status unkeyed = driver->set(false); !unkeyed.ok()) return unkeyed.error();
    return std::unique_ptr<PttDriver>(std::move(driver));
}

GpioResult<std::shared_ptr<SharedGpioLine>> PortRegistry::gpio_line(const std::string& path,
                                                                    uint32_t line,
                                                                    const std::string& key) {
    std::shared_ptr<SharedGpioLine> shared;
    {
        // A first lookup under the lock lets a line that is already open be shared without opening
        // the device again.
        std::lock_guard hold(gpio_lines_->lock);
        const auto entry = gpio_lines_->lines.find(key);
        if (entry != gpio_lines_->lines.end()) shared = entry->second;
    }
    if (shared) return shared;

    // The line is opened with no lock held. Its table entry is allocated before
    // the lock is taken, so that inserting it cannot fail under the lock.
    auto opened = openers_.gpio(path, line);
    if (!opened.ok()) return opened.error();
    GpioLineTable::Lines staging;
    staging.emplace(key, std::make_shared<SharedGpioLine>(std::move(opened).value()));
    // The node is taken out of the staging map, so inserting it under the lock only links memory
    // that is already allocated.
    GpioLineTable::Lines::node_type entry = staging.extract(staging.begin());
    GpioLineTable::Lines::node_type unused;  // the new line, if another came first
    {
        std::lock_guard hold(gpio_lines_->lock);
        // When another thread has inserted the same key since the first lookup, inserting the node
        // changes nothing. The node comes back in inserted.node, and position points at the entry
        // already there, so every caller shares the first line opened.
        auto inserted = gpio_lines_->lines.insert(std::move(entry));
        shared = inserted.position->second;
        // unused outlives the lock guard, so the rejected line's object is destroyed at return,
        // with the lock already released.
        unused = std::move(inserted.node);
    }
    return shared;
}

}  // namespace ptt
