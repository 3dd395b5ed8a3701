#include "termination.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tx/crash_unkey.h"

// Each test runs in a process of its own that has started no thread, as CTest
// runs them: glibc takes 33, one of the two numbers it reserves below
// SIGRTMIN, for a handler of its own when a process starts its first thread.

namespace {

// The thread sanitizer's runtime starts a thread of its own in every forked
// child, so glibc has taken 33 there.
#ifdef __SANITIZE_THREAD__
constexpr bool kChildrenHaveAThread = true;
#else
constexpr bool kChildrenHaveAThread = false;
#endif

// The numbers below SIGRTMIN that the C library reserves (glibc: 32 and 33);
// it leaves them to the process until it needs them.
std::vector<int> reserved_numbers() {
    std::vector<int> numbers;
    for (int s = SIGSYS + 1; s < SIGRTMIN; ++s) numbers.push_back(s);
    return numbers;
}

// Sends `signal_number` to the calling process; raise() refuses the numbers
// the C library reserves, kill() does not.
void send(int signal_number) {
    ::kill(::getpid(), signal_number);
}

// What a child that took the signal found, as its exit status.
enum Finding {
    kFirstNotNoted = 10,
    kCutAtTheFirst,
    kNotWoken,
    kSecondDidNotCut,
    kThirdChangedSomething,
    kRaiseAgainReturned,
    kTakenByTheCLibrary,
};

// The byte a child writes once it has taken its signals, before it raises the
// first again: a child that the signal ended where it stood never writes it.
constexpr char kTaken = 't';

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return fd >= 0 && ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

// In a child of its own: the first signal is noted and wakes, the second asks
// for the cut, a third (of another termination signal) changes nothing, and
// raising the first again ends the child by it. `taken` gets kTaken before.
[[noreturn]] void take_signals(int signal_number, int taken) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    termination::install();
    if (termination::treatment(signal_number) != termination::Treatment::End) {
        _exit(kTakenByTheCLibrary);
    }
    send(signal_number);
    if (termination::received() != signal_number) _exit(kFirstNotNoted);
    if (termination::cut_requested()) _exit(kCutAtTheFirst);
    if (!readable(termination::wake_fd())) _exit(kNotWoken);
    send(signal_number);
    if (!termination::cut_requested()) _exit(kSecondDidNotCut);
    send(signal_number == SIGTERM ? SIGINT : SIGTERM);
    if (termination::received() != signal_number || !termination::cut_requested()) {
        _exit(kThirdChangedSomething);
    }
    if (::write(taken, &kTaken, 1) != 1) _exit(1);
    termination::raise_again(signal_number);
    _exit(kRaiseAgainReturned);
}

TEST(Termination, EachSignalIsNotedThenCutsThenChangesNothingAndEndsTheProcessWhenRaisedAgain) {
    const std::vector<int> ending = termination::signals_of(termination::Treatment::End);
    // The eleven long known, SIGPWR, SIGSTKFLT, the C library's reserved
    // numbers and every real-time signal.
    const std::vector<int> reserved = reserved_numbers();
    ASSERT_EQ(reserved.size(), 2u);
    ASSERT_EQ(ending.size(), 15u + static_cast<size_t>(SIGRTMAX - SIGRTMIN + 1));
    for (int s : reserved) {
        EXPECT_EQ(termination::treatment(s), termination::Treatment::End) << s;
    }
    for (int signal_number : ending) {
        SCOPED_TRACE(termination::name(signal_number));
        int taken[2];
        ASSERT_EQ(pipe2(taken, O_CLOEXEC), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) take_signals(signal_number, taken[1]);
        ::close(taken[1]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        char byte = 0;
        const ssize_t got = ::read(taken[0], &byte, 1);
        ::close(taken[0]);
        if (kChildrenHaveAThread && signal_number == 33 && WIFEXITED(status) &&
            WEXITSTATUS(status) == kTakenByTheCLibrary) {
            continue;
        }
        ASSERT_TRUE(WIFSIGNALED(status)) << "exited with finding " << WEXITSTATUS(status);
        EXPECT_EQ(WTERMSIG(status), signal_number);
        EXPECT_TRUE(got == 1 && byte == kTaken) << "ended by the signal where it stood";
    }
}

// The kernel's masks of the signals this process catches and ignores now, as
// /proc reports them (the C library's sigaction cannot read the numbers it
// reserves).
struct Dispositions {
    uint64_t caught = 0;
    uint64_t ignored = 0;
};

Dispositions dispositions() {
    Dispositions found;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string key;
        std::string mask;
        fields >> key >> mask;
        if (key == "SigCgt:") found.caught = std::stoull(mask, nullptr, 16);
        if (key == "SigIgn:") found.ignored = std::stoull(mask, nullptr, 16);
    }
    return found;
}

// What the process does on `signal_number`: "handled", "ignored" or "default".
const char* disposition(const Dispositions& now, int signal_number) {
    const uint64_t bit = uint64_t{1} << (signal_number - 1);
    if ((now.caught & bit) != 0) return "handled";
    if ((now.ignored & bit) != 0) return "ignored";
    return "default";
}

// Every signal number from 1 to SIGRTMAX, once the process has set up its
// signals as socket mode does: each is caught, ignored, or one that keeps its
// default action by right (it cannot be caught or does not end the process).
// The numbers the C library reserves are caught too: it leaves them to us.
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
        const Dispositions now = dispositions();
        for (int s = 1; s <= SIGRTMAX; ++s) {
            const std::string line = std::to_string(s) + " " + disposition(now, s) + "\n";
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
        } else if (left_by_right.count(s) != 0) {
            EXPECT_EQ(how, "default");
        } else {
            EXPECT_EQ(how, "handled");
        }
    }
    EXPECT_EQ(walked, SIGRTMAX);
}

// Once a thread has started, glibc has installed its own handler on 33 (for
// its set-id calls): install() leaves it there, 33 is no longer End, and a 33
// neither is noted nor ends the process; 32 stays ours.
TEST(Termination, ANumberTheCLibraryHasTakenIsLeftToIt) {
    // What the child found, as its exit status.
    enum TakenFinding {
        kLeftToUs = 0,
        kStillEnd = 10,
        kThirtyTwoNotEnd,
        kNotCaught,
        kThirtyThreeNoted,
        kThirtyTwoNotNoted,
    };
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::thread([] {}).join();
        termination::install();
        const std::vector<int> ending = termination::signals_of(termination::Treatment::End);
        if (termination::treatment(33) != termination::Treatment::Default ||
            std::count(ending.begin(), ending.end(), 33) != 0) {
            _exit(kStillEnd);
        }
        if (termination::treatment(32) != termination::Treatment::End) _exit(kThirtyTwoNotEnd);
        if ((dispositions().caught & (uint64_t{1} << (33 - 1))) == 0) _exit(kNotCaught);
        send(33);
        if (termination::received() != 0) _exit(kThirtyThreeNoted);
        send(32);
        if (termination::received() != 32) _exit(kThirtyTwoNotNoted);
        _exit(kLeftToUs);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), kLeftToUs);
}

TEST(Termination, TheCrashSetAndTheNames) {
    EXPECT_EQ(termination::signals_of(termination::Treatment::Crash),
              (std::vector<int>{SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS}));
    const std::vector<std::pair<int, std::string>> names = {
        {SIGTERM, "SIGTERM"},
        {SIGPWR, "SIGPWR"},
        {SIGSTKFLT, "SIGSTKFLT"},
        {SIGPOLL, "SIGPOLL"},
        {SIGRTMIN, "SIGRTMIN"},
        {SIGRTMIN + 3, "SIGRTMIN+3"},
        {SIGRTMAX - 1, "SIGRTMIN+" + std::to_string(SIGRTMAX - 1 - SIGRTMIN)},
        {SIGRTMAX, "SIGRTMAX"},
        {32, "signal 32"},
        {33, "signal 33"},
        {SIGRTMIN - 1, "signal " + std::to_string(SIGRTMIN - 1)},
    };
    for (const auto& [number, text] : names) EXPECT_EQ(termination::name(number), text);
}

}  // namespace
