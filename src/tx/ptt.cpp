#include "tx/ptt.h"

#include <atomic>
#include <cerrno>
#include <utility>

#include "invariant.h"
#include "logging.h"

namespace ptt {

namespace {

// Each driver's own id, by which a shared line knows who wrote it last.
uint64_t next_driver_id() {
    static std::atomic<uint64_t> last_id{0};
    return last_id.fetch_add(1, std::memory_order_relaxed) + 1;
}

// What a write returns on a handle closed because its device went away.
constexpr WriteFault kGoneFault{WriteFault::Step::Gone, 0};
// What a key returns that no crash release could cover.
constexpr WriteStatus kRefusedFault{WriteFault{WriteFault::Step::NoCrashSlot, 0}};

// Writes the level of `keyed` with `write` and keeps `device`'s crash release
// of `line` in step with what the write may have left: armed with the unkeyed
// level before a key, kept after a failed unkey, dropped after a confirmed one.
// A key that no crash release can cover is refused with `refused`, unwritten.
template <class Device, class Write, class Fault>
auto write_tracked(Device& device, size_t line, bool keyed, bool unkeyed_level, Fault refused,
                   Write&& write) noexcept -> decltype(write()) {
    if (keyed && !device.arm_crash_release(line, unkeyed_level)) return refused;
    auto fault = write();
    if (!keyed) {
        if (fault) {
            device.arm_crash_release(line, unkeyed_level);
        } else {
            device.disarm_crash_release(line);
        }
    }
    return fault;
}

}  // namespace

std::string gpio_key(const std::string& path, uint32_t line) {
    return fmt::format("{}:{}", path, line);
}

bool device_vanished(const WriteFault& fault) {
    switch (fault.step) {
        case WriteFault::Step::Gone:
            return true;
        case WriteFault::Step::Tiocmget:
        case WriteFault::Step::Tiocmset:
        case WriteFault::Step::Cm108Write:
            return fault.number == ENODEV || fault.number == ENXIO || fault.number == EIO;
        case WriteFault::Step::Cm108Pin:
        case WriteFault::Step::Cm108ShortWrite:
        case WriteFault::Step::NoCrashSlot:
            break;
    }
    return false;
}

WriteStatus write_level(ModemControlLines& lines, size_t index, bool level) noexcept {
    return index == static_cast<size_t>(SerialLine::Rts) ? lines.write_rts(level)
                                                         : lines.write_dtr(level);
}

WriteStatus write_level(Cm108GpioControl& codec, size_t index, bool level) noexcept {
    return codec.write_gpio(static_cast<uint8_t>(index + 1), level);
}

namespace {

// One level written by a serial or CM108 driver on its handle in `table`:
// a handle found gone is replaced by a fresh open of `path` first, and a
// write that finds the device gone closes the handle for every driver
// sharing it.
template <class Table, class Write>
Status write_shared(Table& table, const std::string& path,
                    std::shared_ptr<typename Table::Handle>& handle, size_t index, uint64_t writer,
                    bool keyed, bool idle_level, const Write& write) {
    if (handle->gone()) {
        auto fresh = table.share(path);
        if (!fresh.ok()) return fresh.error();
        handle = std::move(fresh).value();
        handle->attach_driver(index);
    }
    const WriteStatus fault =
        handle->write_line(index, writer, keyed, idle_level, WriteStatus{kGoneFault}, write);
    if (!fault) return Status::success();
    if (device_vanished(*fault)) handle->close_device();
    return fault->error();
}

}  // namespace

// --- SerialLinePtt ---------------------------------------------------------

SerialLinePtt::SerialLinePtt(std::shared_ptr<SerialPortTable> table, std::string path,
                             std::shared_ptr<SharedSerialPort> port, SerialLine line, bool invert)
    : table_(std::move(table)),
      path_(std::move(path)),
      port_(std::move(port)),
      line_(line),
      invert_(invert),
      id_(next_driver_id()) {
    port_->attach_driver(static_cast<size_t>(line_));
}

SerialLinePtt::~SerialLinePtt() {
    (void)port_->release_line(
        static_cast<size_t>(line_), id_,
        [this](ModemControlLines& lines) noexcept { return write(lines, false); });
}

WriteStatus SerialLinePtt::write(ModemControlLines& lines, bool keyed) const noexcept {
    return write_tracked(
        lines, static_cast<size_t>(line_), keyed, invert_, kRefusedFault, [&]() noexcept {
            return write_level(lines, static_cast<size_t>(line_), keyed != invert_);
        });
}

Status SerialLinePtt::set(bool keyed) {
    return write_shared(*table_, path_, port_, static_cast<size_t>(line_), id_, keyed, invert_,
                        [&](ModemControlLines& lines) noexcept { return write(lines, keyed); });
}

// --- Cm108Ptt --------------------------------------------------------------

Cm108Ptt::Cm108Ptt(std::shared_ptr<Cm108Table> table, std::string path,
                   std::shared_ptr<SharedCm108> hid, uint8_t pin, bool invert)
    : table_(std::move(table)),
      path_(std::move(path)),
      hid_(std::move(hid)),
      pin_(pin),
      invert_(invert),
      id_(next_driver_id()) {
    if (pin_ < 1 || pin_ > 8) invariant::broken("cm108 ptt driver built for a pin outside 1-8");
    hid_->attach_driver(pin_ - 1u);
}

Cm108Ptt::~Cm108Ptt() {
    (void)hid_->release_line(
        pin_ - 1u, id_, [this](Cm108GpioControl& codec) noexcept { return write(codec, false); });
}

WriteStatus Cm108Ptt::write(Cm108GpioControl& codec, bool keyed) const noexcept {
    return write_tracked(codec, pin_ - 1u, keyed, invert_, kRefusedFault,
                         [&]() noexcept { return codec.write_gpio(pin_, keyed != invert_); });
}

Status Cm108Ptt::set(bool keyed) {
    return write_shared(*table_, path_, hid_, pin_ - 1u, id_, keyed, invert_,
                        [&](Cm108GpioControl& codec) noexcept { return write(codec, keyed); });
}

// --- GpioPtt ---------------------------------------------------------------

GpioPtt::GpioPtt(std::string device, std::shared_ptr<SharedGpioLine> chip,
                 std::weak_ptr<GpioLineTable> registry, uint32_t line, bool invert)
    : device_(std::move(device)),
      chip_(std::move(chip)),
      registry_(std::move(registry)),
      line_(line),
      invert_(invert),
      key_(gpio_key(device_, line)),
      id_(next_driver_id()) {
    chip_->attach_driver(0);
}

GpioPtt::~GpioPtt() {
    const std::optional<GpioSetFault> fault = chip_->release_line(
        0, id_, [this](GpiochipControl& chip) noexcept { return write(chip, false); });
    if (fault && fault->kind == GpioError::Kind::DeviceGone) evict();
}

Status GpioPtt::set(bool keyed) const {
    const std::optional<GpioSetFault> fault = chip_->write_line(
        0, id_, keyed, invert_,
        std::optional<GpioSetFault>{GpioSetFault{GpioError::Kind::DeviceGone, ENODEV}},
        [&](GpiochipControl& chip) noexcept { return write(chip, keyed); });
    if (!fault) return Status::success();
    if (fault->kind == GpioError::Kind::DeviceGone) evict();
    return Error{fault->error(device_, line_).text()};
}

std::optional<GpioSetFault> GpioPtt::write(GpiochipControl& chip, bool keyed) const noexcept {
    return write_tracked(chip, 0, keyed, invert_,
                         std::optional<GpioSetFault>{
                             GpioSetFault{GpioError::Kind::Other, GpioSetFault::kNoCrashSlot}},
                         [&]() noexcept { return chip.set_line(keyed != invert_); });
}

void GpioPtt::evict() const noexcept {
    const std::shared_ptr<GpioLineTable> table = registry_.lock();
    if (!table) return;
    // The entry leaves the table under its lock and is destroyed after it.
    GpioLineTable::Lines::node_type evicted;
    {
        std::lock_guard hold(table->lock);
        const auto entry = table->lines.find(key_);
        if (entry != table->lines.end() && entry->second == chip_) {
            evicted = table->lines.extract(entry);
        }
    }
}

}  // namespace ptt
