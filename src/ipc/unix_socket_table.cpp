/*
 * Finds the Unix-domain socket, if any, bound to a given file. It asks the kernel's sock_diag
 * netlink interface for a dump of every Unix socket with its file identity, and scans each reply
 * message for a matching device and inode. The first match supplies the entry's type and state,
 * which describe turns into words for an error text. The dump is read to its end before any answer
 * is returned.
 */
#include "ipc/unix_socket_table.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "ipc/socket_stream.h"

namespace ipc {

namespace {

// The kernel's own device number, as unix_diag reports it: 12 bits of major
// above 20 bits of minor.
constexpr unsigned kKernelMinorBits = 20;

bool same_device(uint32_t kernel_device, dev_t device) {
    // For example, a kernel value of 0x00800003 has major 8 and minor 3, and matches a dev_t whose
    // major and minor are 8 and 3.
    return (kernel_device >> kKernelMinorBits) == major(device) &&
           (kernel_device & ((1u << kKernelMinorBits) - 1)) == minor(device);
}

// Whether the dump message `header` describes a socket bound to the file.
bool bound_to(const nlmsghdr* header, dev_t device, ino_t inode) {
    const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
    // The attributes follow the fixed message. length starts as the bytes left after the header
    // and the message, and RTA_OK and RTA_NEXT count it down.
    int length =
        static_cast<int>(header->nlmsg_len) - static_cast<int>(NLMSG_LENGTH(sizeof *message));
    for (auto* attr = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(attr, length);
         attr = RTA_NEXT(attr, length)) {
        if (attr->rta_type != UNIX_DIAG_VFS || RTA_PAYLOAD(attr) < sizeof(unix_diag_vfs)) continue;
        unix_diag_vfs vfs{};
        std::memcpy(&vfs, RTA_DATA(attr), sizeof vfs);
        if (vfs.udiag_vfs_ino == inode && same_device(vfs.udiag_vfs_dev, device)) return true;
    }
    return false;
}

}  // namespace

Result<std::optional<UnixSocketEntry>> unix_socket_bound_to(dev_t device, ino_t inode) {
    UniqueFd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (!fd.valid()) return os_error(errno);

    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask{};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;  // every state
    // Sockets not bound to a file carry no VFS attribute, so bound_to never matches them.
    ask.request.udiag_show = UDIAG_SHOW_VFS;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &ask, sizeof ask, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return os_error(errno);
    }

    // The whole dump is read, so that no answer is taken for part of it.
    std::optional<UnixSocketEntry> found;
    alignas(nlmsghdr) char buffer[32768];
    for (;;) {
        const ssize_t got = ::recv(fd.get(), buffer, sizeof buffer, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (got == 0) return make_error("sock_diag: the dump ended without its end");
        // The messages of this datagram, each aligned, each a whole one.
        const std::size_t total = static_cast<std::size_t>(got);
        std::size_t offset = 0;
        while (total - offset >= sizeof(nlmsghdr)) {
            const auto* header = reinterpret_cast<const nlmsghdr*>(buffer + offset);
            // A header that is too short or runs past the received bytes ends the scan of this
            // datagram, and the loop reads the next one.
            if (header->nlmsg_len < sizeof(nlmsghdr) || header->nlmsg_len > total - offset) break;
            if (header->nlmsg_type == NLMSG_DONE) return found;
            if (header->nlmsg_type == NLMSG_ERROR) {
                const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
                // nlmsgerr carries a negative errno; a value that is not negative is reported as
                // EPROTO.
                return os_error(error->error < 0 ? -error->error : EPROTO);
            }
            // Once a match is found, later ones are ignored, but reading goes on until NLMSG_DONE.
            if (header->nlmsg_type == SOCK_DIAG_BY_FAMILY && !found &&
                bound_to(header, device, inode)) {
                const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
                found = UnixSocketEntry{message->udiag_type, message->udiag_state};
            }
            offset += NLMSG_ALIGN(header->nlmsg_len);
        }
    }
}

std::string describe(const UnixSocketEntry& entry) {
    // Unix socket states are compared with TCP_ constants because unix_diag reports them in the
    // kernel's TCP state numbering; any other state reads as bound.
    const char* state = entry.state == TCP_LISTEN        ? "listening"
                        : entry.state == TCP_ESTABLISHED ? "connected"
                                                         : "bound";
    const char* type = entry.type == SOCK_STREAM      ? "stream"
                       : entry.type == SOCK_DGRAM     ? "datagram"
                       : entry.type == SOCK_SEQPACKET ? "sequenced-packet"
                                                      : nullptr;
    // An unknown type prints as its number, e.g. "a bound socket of type 10".
    if (type == nullptr) return fmt::format("a {} socket of type {}", state, entry.type);
    return fmt::format("a {} {} socket", state, type);
}

}  // namespace ipc
