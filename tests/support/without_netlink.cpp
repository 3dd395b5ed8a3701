// Runs a program with netlink sockets refused, as a service sandbox that
// restricts address families refuses them:
//
//     quillmar_without_netlink <program> [arguments...]
//
// installs a seccomp filter under which socket(AF_NETLINK, ...) fails with
// EAFNOSUPPORT (every other call goes through), then executes the program.
// The filter is written by hand, so that the tests need no seccomp library.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "the netlink filter knows x86_64 and aarch64 only"
#endif

// The low 32 bits of the first argument, which holds the address family.
constexpr unsigned kFirstArgument = offsetof(seccomp_data, args)
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
                                    + 4
#endif
    ;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: quillmar_without_netlink <program> [arguments...]\n", stderr);
        return 2;
    }
    sock_filter filter[] = {
        // Another architecture's calls are not this filter's business.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, kFirstArgument),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EAFNOSUPPORT & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        std::fprintf(stderr, "quillmar_without_netlink: seccomp: %s\n", std::strerror(errno));
        return 127;
    }
    ::execv(argv[1], argv + 1);
    std::fprintf(stderr, "quillmar_without_netlink: exec %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
