#include "logging.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace logging {

void write_parts(std::initializer_list<std::string_view> parts) noexcept {
    const int saved_errno = errno;
    char newline = '\n';
    iovec pieces[kMaxParts + 1];
    std::size_t count = 0;
    for (std::string_view part : parts) {
        if (count == kMaxParts) break;
        if (part.empty()) continue;
        pieces[count++] = {const_cast<char*>(part.data()), part.size()};
    }
    pieces[count++] = {&newline, 1};
    iovec* next = pieces;
    while (count > 0) {
        const ssize_t written = ::writev(STDERR_FILENO, next, static_cast<int>(count));
        if (written < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Past what went out.
        std::size_t done = static_cast<std::size_t>(written);
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
    errno = saved_errno;
}

}  // namespace logging
