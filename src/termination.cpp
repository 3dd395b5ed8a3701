#include "termination.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include <fmt/format.h>

namespace termination {

namespace {

struct Row {
    int number;
    const char* name;
    Treatment treatment;
};

// The standard signals, by the rule in the header. The real-time signals,
// SIGRTMIN to SIGRTMAX, are all End; the numbers between the last of these
// and SIGRTMIN are the C library's own.
constexpr Row kStandard[] = {
    {SIGHUP, "SIGHUP", Treatment::End},
    {SIGINT, "SIGINT", Treatment::End},
    {SIGQUIT, "SIGQUIT", Treatment::End},
    {SIGILL, "SIGILL", Treatment::Crash},
    {SIGTRAP, "SIGTRAP", Treatment::Crash},
    {SIGABRT, "SIGABRT", Treatment::Crash},
    {SIGBUS, "SIGBUS", Treatment::Crash},
    {SIGFPE, "SIGFPE", Treatment::Crash},
    {SIGKILL, "SIGKILL", Treatment::Default},
    {SIGUSR1, "SIGUSR1", Treatment::End},
    {SIGSEGV, "SIGSEGV", Treatment::Crash},
    {SIGUSR2, "SIGUSR2", Treatment::End},
    {SIGPIPE, "SIGPIPE", Treatment::Ignored},
    {SIGALRM, "SIGALRM", Treatment::End},
    {SIGTERM, "SIGTERM", Treatment::End},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT", Treatment::End},
#endif
    {SIGCHLD, "SIGCHLD", Treatment::Default},
    {SIGCONT, "SIGCONT", Treatment::Default},
    {SIGSTOP, "SIGSTOP", Treatment::Default},
    {SIGTSTP, "SIGTSTP", Treatment::Ignored},
    {SIGTTIN, "SIGTTIN", Treatment::Ignored},
    {SIGTTOU, "SIGTTOU", Treatment::Ignored},
    {SIGURG, "SIGURG", Treatment::Default},
    {SIGXCPU, "SIGXCPU", Treatment::End},
    {SIGXFSZ, "SIGXFSZ", Treatment::Ignored},
    {SIGVTALRM, "SIGVTALRM", Treatment::End},
    {SIGPROF, "SIGPROF", Treatment::End},
    {SIGWINCH, "SIGWINCH", Treatment::Default},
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

std::atomic<int> noted{0};
std::atomic<bool> cut{false};
std::atomic<int> wake_read{-1};
std::atomic<int> wake_write{-1};
std::atomic<CrashStep> crash_step{nullptr};
static_assert(std::atomic<int>::is_always_lock_free, "the handler needs lock-free cells");
static_assert(std::atomic<CrashStep>::is_always_lock_free, "the handler needs lock-free cells");
static_assert(std::atomic<bool>::is_always_lock_free, "the handler needs lock-free cells");

// Async-signal-safe: atomics on lock-free cells and one write(2).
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

}  // namespace

Treatment treatment(int signal_number) {
    if (const Row* row = standard_row(signal_number)) return row->treatment;
    if (signal_number >= SIGRTMIN && signal_number <= SIGRTMAX) return Treatment::End;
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
    // Blocking calls are interrupted (no SA_RESTART), so waits notice the flag;
    // the handler never runs nested in itself.
    sigemptyset(&action.sa_mask);
    for (int s : ending) sigaddset(&action.sa_mask, s);
    for (int s : ending) sigaction(s, &action, nullptr);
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
    sigaction(signal_number, &action, nullptr);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
    std::raise(signal_number);
}

}  // namespace termination
