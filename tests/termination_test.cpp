#include "termination.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tx/crash_unkey.h"

namespace {

// What a child that took the signal found, as its exit status.
enum Finding {
    kFirstNotNoted = 10,
    kCutAtTheFirst,
    kNotWoken,
    kSecondDidNotCut,
    kThirdChangedSomething,
    kRaiseAgainReturned,
};

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// In a child of its own: the first signal is noted and wakes, the second asks
// for the cut, a third (of another termination signal) changes nothing, and
// raising the first again ends the child by it.
[[noreturn]] void take_signals(int signal_number) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    termination::install();
    std::raise(signal_number);
    if (termination::received() != signal_number) _exit(kFirstNotNoted);
    if (termination::cut_requested()) _exit(kCutAtTheFirst);
    if (!readable(termination::wake_fd())) _exit(kNotWoken);
    std::raise(signal_number);
    if (!termination::cut_requested()) _exit(kSecondDidNotCut);
    std::raise(signal_number == SIGTERM ? SIGINT : SIGTERM);
    if (termination::received() != signal_number || !termination::cut_requested()) {
        _exit(kThirdChangedSomething);
    }
    termination::raise_again(signal_number);
    _exit(kRaiseAgainReturned);
}

TEST(Termination, EachSignalIsNotedThenCutsThenChangesNothingAndEndsTheProcessWhenRaisedAgain) {
    const std::vector<int> ending = termination::signals_of(termination::Treatment::End);
    // The eleven long known, SIGPWR, SIGSTKFLT and every real-time signal.
    ASSERT_EQ(ending.size(), 13u + static_cast<size_t>(SIGRTMAX - SIGRTMIN + 1));
    for (int signal_number : ending) {
        SCOPED_TRACE(termination::name(signal_number));
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) take_signals(signal_number);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "exited with finding " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal_number);
    }
}

// What the process does on `signal_number` now: "handled", "ignored" or
// "default".
const char* disposition(int signal_number) {
    struct sigaction now {};
    if (sigaction(signal_number, nullptr, &now) != 0) return "default";
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_DFL) return "default";
    if ((now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN) return "ignored";
    return "handled";
}

// Every signal number from 1 to SIGRTMAX, once the process has set up its
// signals as socket mode does: each is caught, ignored, or one that keeps its
// default action by right (it cannot be caught, does not end the process, or
// belongs to the C library).
TEST(Termination, EverySignalIsHandledIgnoredOrLeftByRight) {
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(report[0]);
        termination::ignore_signals();
        crash_unkey::install();
        termination::install();
        for (int s = 1; s <= SIGRTMAX; ++s) {
            const std::string line = std::to_string(s) + " " + disposition(s) + "\n";
            if (::write(report[1], line.data(), line.size()) < 0) _exit(1);
        }
        _exit(0);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::set<int> left_by_right = {SIGKILL, SIGSTOP, SIGCONT, SIGCHLD, SIGURG, SIGWINCH};
    const std::set<int> ignored = {SIGPIPE, SIGXFSZ, SIGTSTP, SIGTTIN, SIGTTOU};
    int walked = 0;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const int s = std::stoi(line);
        const std::string how = line.substr(line.find(' ') + 1);
        ASSERT_EQ(s, ++walked);
        SCOPED_TRACE(termination::name(s));
        if (ignored.count(s) != 0) {
            EXPECT_EQ(how, "ignored");
        } else if (left_by_right.count(s) != 0 || (s > SIGSYS && s < SIGRTMIN)) {
            EXPECT_EQ(how, "default");
        } else {
            EXPECT_EQ(how, "handled");
        }
    }
    EXPECT_EQ(walked, SIGRTMAX);
}

TEST(Termination, TheCrashSetAndTheNames) {
    EXPECT_EQ(termination::signals_of(termination::Treatment::Crash),
              (std::vector<int>{SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS}));
    const std::vector<std::pair<int, std::string>> names = {
        {SIGTERM, "SIGTERM"},       {SIGPWR, "SIGPWR"},
        {SIGSTKFLT, "SIGSTKFLT"},   {SIGPOLL, "SIGPOLL"},
        {SIGRTMIN, "SIGRTMIN"},     {SIGRTMIN + 3, "SIGRTMIN+3"},
        {SIGRTMAX - 1, "SIGRTMIN+" + std::to_string(SIGRTMAX - 1 - SIGRTMIN)},
        {SIGRTMAX, "SIGRTMAX"},     {SIGRTMIN - 1, "signal " + std::to_string(SIGRTMIN - 1)},
    };
    for (const auto& [number, text] : names) EXPECT_EQ(termination::name(number), text);
}

}  // namespace
