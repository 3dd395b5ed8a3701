// A bring-up slowed between its bind and its listen, loaded with LD_PRELOAD
// into a process under test. The process's first listen() creates the file
// named by QUILLMAR_HELD_LISTEN_MARK and waits until the test removes it (at
// most 60 s, a hang guard), then listens. Without the variable, listen() is
// the real one at once.
//
// Under AddressSanitizer the library comes before the sanitizer's runtime,
// which the process must be told to accept: ASAN_OPTIONS=verify_asan_link_order=0.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace {

using ListenFn = int (*)(int, int);

std::atomic<bool> held_once{false};

void hold(const char* mark) {
    const int fd = ::open(mark, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    for (int waited_ms = 0; waited_ms < 60000 && ::access(mark, F_OK) == 0; waited_ms += 5) {
        ::usleep(5000);
    }
}

}  // namespace

extern "C" int listen(int fd, int backlog) noexcept {
    static const auto real = reinterpret_cast<ListenFn>(::dlsym(RTLD_NEXT, "listen"));
    const char* mark = std::getenv("QUILLMAR_HELD_LISTEN_MARK");
    if (mark != nullptr && !held_once.exchange(true)) {
        const int saved = errno;
        hold(mark);
        errno = saved;
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, backlog);
}
