/*
 * Requests one line of a Linux GPIO character device as an output and drives it through an
 * injectable ioctl. open first reads the chip's line count on a short-lived descriptor to refuse
 * an out-of-range line, then opens the chip again and requests the line with initial value 0. The
 * request's own descriptor, not the chip's, is what set_line and the crash release write through.
 * Open failures become a GpioError through map_open_error_with_line; set failures become a small
 * GpioSetFault through map_set_error.
 */
#include "tx/ptt_gpio_linux.h"
#include "logging.h"

#include <fcntl.h>
#include <linux/gpio.h>

#include <cerrno>
#include <cstring>

namespace ptt_gpio_linux {

namespace {

using ptt::GpioError;

}  // namespace

ptt::GpioResult<LinuxGpiochip> LinuxGpiochip::open(const std::string& path, uint32_t line,
                                                   ptt::IoctlFunction ioctl) {
    // An empty path fails before any system call, and an empty ioctl function falls back to the
    // system's.
    if (path.empty()) return GpioError::other("chip path is empty");
    if (!ioctl) ioctl = ptt::system_ioctl();

    uint32_t line_count = 0;
    {
        ipc::UniqueFd chip = ptt::open_device(path, O_RDWR | O_CLOEXEC);
        if (!chip.valid()) return map_open_error_with_line(path, 0, errno);
        gpiochip_info info{};
        if (ioctl(chip.get(), GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
            return map_open_error_with_line(path, 0, errno);
        }
        line_count = info.lines;
    }
    if (line >= line_count) {
        return GpioError::other(
            fmt::format("gpio line {} out of range for {} (chip has {} lines, 0..{})", line,
                        logging::shown(path), line_count, line_count == 0 ? 0 : line_count - 1));
    }

    // The query's chip descriptor closed when its block ended; this one closes on return, while
    // the line stays requested through request.fd.
    ipc::UniqueFd chip = ptt::open_device(path, O_RDWR | O_CLOEXEC);
    if (!chip.valid()) return map_open_error_with_line(path, line, errno);
    gpio_v2_line_request request{};
    request.offsets[0] = line;
    request.num_lines = 1;
    // At most size - 1 bytes are copied into the zeroed request, so the label always ends in a
    // NUL.
    std::strncpy(request.consumer, kConsumer, sizeof(request.consumer) - 1);
    request.config.flags = GPIO_V2_LINE_FLAG_OUTPUT;
    request.config.num_attrs = 1;
    // Mask bit 0 selects the first and only entry of offsets, so the line starts at value 0,
    // unkeyed.
    request.config.attrs[0].attr.id = GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES;
    request.config.attrs[0].attr.values = 0;
    request.config.attrs[0].mask = 1;
    if (ioctl(chip.get(), GPIO_V2_GET_LINE_IOCTL, &request) < 0) {
        return map_open_error_with_line(path, line, errno);
    }
    return LinuxGpiochip(ipc::UniqueFd(request.fd), path, line, std::move(ioctl));
}

std::optional<ptt::GpioSetFault> LinuxGpiochip::set_line(bool level) noexcept {
    gpio_v2_line_values values{};
    // Bits and mask count the request's lines, not chip offsets, so bit 0 is `line` whatever its
    // offset.
    values.bits = level ? 1 : 0;
    values.mask = 1;
    if (ioctl_(request_.get(), GPIO_V2_LINE_SET_VALUES_IOCTL, &values) < 0) {
        // errno is read right after the failed ioctl and mapped without allocating.
        return map_set_error(errno);
    }
    return std::nullopt;
}

bool LinuxGpiochip::arm_crash_release(size_t line, bool level) noexcept {
    if (line != 0) return false;
    gpio_v2_line_values values{};
    values.bits = level ? 1 : 0;
    values.mask = 1;
    // The crash release gets the same descriptor, request and argument layout as set_line, so a
    // crash performs set_line(level).
    return crash_.arm(crash_unkey::Release::ioctl(request_.get(), GPIO_V2_LINE_SET_VALUES_IOCTL,
                                                  &values, sizeof values));
}

void LinuxGpiochip::disarm_crash_release(size_t line) noexcept {
    if (line == 0) crash_.disarm();
}

void LinuxGpiochip::give_back_crash_release(size_t line) noexcept {
    if (line == 0) crash_.give_back();
}

// Only EBUSY uses `line`; a vanished chip here is Other, not DeviceGone.
GpioError map_open_error_with_line(const std::string& path, uint32_t line, int errnum) {
    switch (errnum) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return GpioError::other(fmt::format("open {}: no such device: {}", logging::shown(path),
                                                ptt::errno_text(errnum)));
        case EACCES:
            return GpioError::permission_denied(path);
        case EBUSY:
            return GpioError::busy(path, line);
        default:
            return GpioError::other(
                fmt::format("open {}: {}", logging::shown(path), ptt::errno_text(errnum)));
    }
}

ptt::GpioSetFault map_set_error(int errnum) {
    switch (errnum) {
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
            return {GpioError::Kind::DeviceGone, errnum};
        case EACCES:
            return {GpioError::Kind::PermissionDenied, errnum};
        case EBUSY:
            return {GpioError::Kind::Busy, errnum};
        default:
            return {GpioError::Kind::Other, errnum};
    }
}

}  // namespace ptt_gpio_linux
