#include "termination.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include <fmt/format.h>

namespace termination {

namespace {

struct Row {
    int number;
    const char* name;
    Treatment treatment;
};

// The standard signals, by the rule in the header. The real-time signals,
// SIGRTMIN to SIGRTMAX, are all End; so are the numbers between the last of
// these and SIGRTMIN that the C library reserves, while it leaves them to us.
constexpr Row kStandard[] = {
    {SIGHUP, "SIGHUP", Treatment::End},       {SIGINT, "SIGINT", Treatment::End},
    {SIGQUIT, "SIGQUIT", Treatment::End},     {SIGILL, "SIGILL", Treatment::Crash},
    {SIGTRAP, "SIGTRAP", Treatment::Crash},   {SIGABRT, "SIGABRT", Treatment::Crash},
    {SIGBUS, "SIGBUS", Treatment::Crash},     {SIGFPE, "SIGFPE", Treatment::Crash},
    {SIGKILL, "SIGKILL", Treatment::Default}, {SIGUSR1, "SIGUSR1", Treatment::End},
    {SIGSEGV, "SIGSEGV", Treatment::Crash},   {SIGUSR2, "SIGUSR2", Treatment::End},
    {SIGPIPE, "SIGPIPE", Treatment::Ignored}, {SIGALRM, "SIGALRM", Treatment::End},
    {SIGTERM, "SIGTERM", Treatment::End},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT", Treatment::End},
#endif
    {SIGCHLD, "SIGCHLD", Treatment::Default}, {SIGCONT, "SIGCONT", Treatment::Default},
    {SIGSTOP, "SIGSTOP", Treatment::Default}, {SIGTSTP, "SIGTSTP", Treatment::Ignored},
    {SIGTTIN, "SIGTTIN", Treatment::Ignored}, {SIGTTOU, "SIGTTOU", Treatment::Ignored},
    {SIGURG, "SIGURG", Treatment::Default},   {SIGXCPU, "SIGXCPU", Treatment::End},
    {SIGXFSZ, "SIGXFSZ", Treatment::Ignored}, {SIGVTALRM, "SIGVTALRM", Treatment::End},
    {SIGPROF, "SIGPROF", Treatment::End},     {SIGWINCH, "SIGWINCH", Treatment::Default},
    {SIGPOLL, "SIGPOLL", Treatment::End},
#ifdef SIGPWR
    {SIGPWR, "SIGPWR", Treatment::End},
#endif
    {SIGSYS, "SIGSYS", Treatment::Crash},
};

const Row* standard_row(int signal_number) {
    for (const Row& row : kStandard) {
        if (row.number == signal_number) return &row;
    }
    return nullptr;
}

// The kernel's sigaction as its rt_sigaction call takes it, where the layout
// is known here: the handler, the flags, the return trampoline (where the
// architecture has one) and a mask of 64 signals. It serves the numbers the
// C library reserves below SIGRTMIN, which its sigaction refuses.
#if defined(__linux__) && defined(SYS_rt_sigaction) && defined(SYS_tgkill) &&                     \
    defined(__SIGRTMIN) &&                                                                        \
    ((defined(__x86_64__) && !defined(__ILP32__)) || defined(__i386__) || defined(__aarch64__) || \
     defined(__arm__) || defined(__riscv))
#define QUILLMAR_KERNEL_SIGACTION 1
constexpr size_t kMaskBits = 8 * sizeof(unsigned long);
struct KernelAction {
    void (*handler)(int);
    unsigned long flags;
#if !defined(__riscv)
    void (*restorer)();
#endif
    unsigned long mask[64 / kMaskBits];
};

bool kernel_sigaction(int signal_number, const KernelAction* action, KernelAction* old) {
    return ::syscall(SYS_rt_sigaction, signal_number, action, old, sizeof KernelAction::mask) == 0;
}

// A number below SIGRTMIN that the C library keeps for itself (glibc: 32 for
// thread cancellation, 33 for its set-id calls).
bool reserved(int signal_number) {
    return signal_number >= __SIGRTMIN && signal_number < SIGRTMIN;
}
#endif

std::atomic<int> noted{0};
std::atomic<bool> cut{false};
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
std::atomic<CrashStep> crash_step{nullptr};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free cells");
static_assert(std::atomic<CrashStep>::is_always_lock_free, "the handler needs lock-free cells");
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs lock-free cells");

// Async-signal-safe: atomics on lock-free cells and one write(2). It may run
// nested in itself (the C library keeps the numbers it reserves out of the
// masks it installs): whichever comes second only asks for the cut.
void note(int signal_number) {
    const int saved_errno = errno;
    int none = 0;
    if (noted.compare_exchange_strong(none, signal_number)) {
        // The pipe is non-blocking; its one byte is never read.
        const int fd = wake_write.load();
        if (fd >= 0) {
            const char byte = 1;
            const ssize_t ignored = ::write(fd, &byte, 1);
            (void)ignored;
        }
    } else {
        cut.store(true);
    }
    errno = saved_errno;
}

#ifdef QUILLMAR_KERNEL_SIGACTION
// Whether the C library leaves the reserved number to us: the kernel holds no
// handler for it but ours. glibc installs its own on its first thread
// cancellation, and for its set-id calls when the first thread starts.
bool left_to_us(int signal_number) {
    KernelAction now{};
    if (!kernel_sigaction(signal_number, nullptr, &now)) return false;
    return now.handler == SIG_DFL || now.handler == SIG_IGN || now.handler == note;
}

// Installs note() on `refused`, the End numbers the C library's sigaction
// refused, by the kernel's call: blocking every End signal while it runs,
// with the return trampoline and its flag that the C library gave `model`, an
// End signal it installed. A reserved number is End, and so among them, only
// while the kernel holds no handler for it but ours (treatment() reads it).
void install_by_kernel(const std::vector<int>& refused, const std::vector<int>& ending, int model) {
    KernelAction given{};
    if (model == 0 || !kernel_sigaction(model, nullptr, &given)) return;
    KernelAction action{};
    action.handler = note;
    // What is left of its flags once those a caller may ask for are taken
    // away is what the C library adds by itself (SA_RESTORER on x86).
    action.flags = given.flags &
                   ~static_cast<unsigned long>(SA_SIGINFO | SA_RESTART | SA_ONSTACK | SA_NODEFER |
                                               SA_RESETHAND | SA_NOCLDSTOP | SA_NOCLDWAIT);
#if !defined(__riscv)
    action.restorer = given.restorer;
#endif
    for (int s : ending) {
        const auto bit = static_cast<size_t>(s - 1);
        if (bit < 64) action.mask[bit / kMaskBits] |= 1ul << (bit % kMaskBits);
    }
    for (int s : refused) kernel_sigaction(s, &action, nullptr);
}
#endif

}  // namespace

Treatment treatment(int signal_number) {
    if (const Row* row = standard_row(signal_number)) return row->treatment;
    if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) return Treatment::End;
#ifdef QUILLMAR_KERNEL_SIGACTION
    if (reserved(signal_number) && left_to_us(signal_number)) return Treatment::End;
#endif
    return Treatment::Default;
}

std::vector<int> signals_of(Treatment kind) {
    std::vector<int> found;
    for (int s = 1; s <= SIGRTMAX; ++s) {
        if (treatment(s) == kind) found.push_back(s);
    }
    return found;
}

void ignore_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    for (int s : signals_of(Treatment::Ignored)) sigaction(s, &action, nullptr);
}

void install() {
    if (wake_read.load() < 0) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
            wake_read.store(fds[0]);
            wake_write.store(fds[1]);
        }
    }
    const std::vector<int> ending = signals_of(Treatment::End);
    struct sigaction action {};
    action.sa_handler = note;
    // Blocking calls are interrupted (no SA_RESTART), so waits notice the flag.
    // The other End signals wait while the handler runs, except the numbers
    // the C library reserves, which it leaves out of any mask.
    sigemptyset(&action.sa_mask);
    for (int s : ending) sigaddset(&action.sa_mask, s);
    std::vector<int> refused;
    int model = 0;
    for (int s : ending) {
        if (sigaction(s, &action, nullptr) != 0) {
            refused.push_back(s);
        } else if (model == 0) {
            model = s;
        }
    }
#ifdef QUILLMAR_KERNEL_SIGACTION
    install_by_kernel(refused, ending, model);
#endif
}

int received() {
    return noted.load();
}

bool cut_requested() {
    return cut.load();
}

int wake_fd() {
    return wake_read.load();
}

std::string name(int signal_number) {
    if (const Row* row = standard_row(signal_number)) return row->name;
    if (signal_number == SIGRTMIN) return "SIGRTMIN";
    if (signal_number == SIGRTMAX) return "SIGRTMAX";
    if (signal_number > SIGRTMIN && signal_number < SIGRTMAX) {
        return fmt::format("SIGRTMIN+{}", signal_number - SIGRTMIN);
    }
    return fmt::format("signal {}", signal_number);
}

void set_crash_step(CrashStep step) noexcept {
    crash_step.store(step);
}

void take_crash_step() noexcept {
    if (const CrashStep step = crash_step.load()) step();
}

void raise_again(int signal_number) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    if (sigaction(signal_number, &action, nullptr) != 0) {
#ifdef QUILLMAR_KERNEL_SIGACTION
        // A number the C library refuses (raise() refuses it too, and never
        // lets it be blocked): by the kernel's calls.
        const KernelAction default_action{};
        if (kernel_sigaction(signal_number, &default_action, nullptr)) {
            ::syscall(SYS_tgkill, ::getpid(), ::gettid(), signal_number);
        }
#endif
        return;
    }
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    std::raise(signal_number);
}

}  // namespace termination
