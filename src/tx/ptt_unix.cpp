/*
 * Switches a serial port's RTS and DTR lines by reading the modem-control word, changing one bit
 * and writing it back, through an ioctl callable that open() fills with the system's when given an
 * empty one. Crash releases are kept per line index, 0 for RTS and 1 for DTR, and each is armed
 * with a single TIOCMBIS or TIOCMBIC request on the same descriptor.
 */
#include "tx/ptt_unix.h"
#include "logging.h"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>

namespace ptt_unix {

Result<UnixSerialLines> UnixSerialLines::open(const std::string& path, ptt::IoctlFunction ioctl) {
    ipc::UniqueFd fd = ptt::open_device(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (!fd.valid()) return make_error("open {}: {}", logging::shown(path), ptt::errno_text(errno));
    // An empty function passed in on purpose is still replaced here, so the object is built with a
    // callable ioctl.
    if (!ioctl) ioctl = ptt::system_ioctl();
    return UnixSerialLines(std::move(fd), std::move(ioctl));
}

ptt::WriteStatus UnixSerialLines::write_rts(bool level) noexcept {
    return level ? update(TIOCM_RTS, 0) : update(0, TIOCM_RTS);
}

ptt::WriteStatus UnixSerialLines::write_dtr(bool level) noexcept {
    return level ? update(TIOCM_DTR, 0) : update(0, TIOCM_DTR);
}

bool UnixSerialLines::arm_crash_release(size_t line, bool level) noexcept {
    if (line >= crash_.size()) return false;
    // Any index that passed the bound check and is not 0 is 1, the DTR line.
    const int bit = line == 0 ? TIOCM_RTS : TIOCM_DTR;
    return crash_[line].arm(
        crash_unkey::Release::ioctl(fd_.get(), level ? TIOCMBIS : TIOCMBIC, &bit, sizeof bit));
}

void UnixSerialLines::disarm_crash_release(size_t line) noexcept {
    if (line < crash_.size()) crash_[line].disarm();
}

void UnixSerialLines::give_back_crash_release(size_t line) noexcept {
    if (line < crash_.size()) crash_[line].give_back();
}

ptt::WriteStatus UnixSerialLines::update(int set, int clear) noexcept {
    using Step = ptt::WriteFault::Step;
    int bits = 0;
    if (ioctl_(fd_.get(), TIOCMGET, &bits) < 0) return ptt::WriteFault{Step::Tiocmget, errno};
    // Clear is applied after set, so a bit named in both ends up cleared.
    bits = (bits | set) & ~clear;
    if (ioctl_(fd_.get(), TIOCMSET, &bits) < 0) return ptt::WriteFault{Step::Tiocmset, errno};
    return std::nullopt;
}

}  // namespace ptt_unix
