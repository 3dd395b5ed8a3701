#pragma once

// The last-resort unkey of a crashing process. When the process takes one of
// the crash signals of termination.h (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT
// with std::terminate, SIGTRAP, SIGSYS), a handler writes the unkeyed level to
// every PTT line that may be keyed, takes the process's crash step
// (termination::set_crash_step), then lets the signal's default action (a
// core dump) end the process with the signal's wait status.
//
// The handler can call only async-signal-safe functions on data it finds ready,
// so every line is prepared when it may become keyed: a driver puts a Release
// (the descriptor and ioctl request, the bytes to write, or the daemon's
// address) into a fixed table of slots before it keys, and takes it out once
// an unkey is confirmed. A failed unkey leaves its slot armed. The table is
// lock-free: atomics only, nothing allocated, usable from any thread.
//
// The handler runs once, on an alternate signal stack where the thread has one
// (the installing thread gets one, and so does a thread holding a ThreadStack,
// so a stack overflow there still unkeys),
// with every signal blocked: a fault inside it goes straight to the default
// action. It writes each armed local line (ioctl or write(2)), then connects to
// every armed daemon without blocking and sends "T 0\n", waiting at most
// kDaemonWait in all for the connects and the replies; a connection that a
// daemon refuses or drops before its reply is followed by a fresh one, three
// connections at most for each daemon. A second thread that
// crashes meanwhile waits for the first to end the process; a thread that
// touches the table once the handler runs is stopped there for good, so that
// nothing the handler reads changes or closes under it.

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace crash_unkey {

// Slots in the table: one for each line or daemon that has been armed and
// still has a driver or may still be keyed: room for the lines of all 256
// channels a parent may configure, and as many again for the unkeys owed by
// lines and daemons whose drivers are gone. A line that finds none free has
// no crash release, and its driver refuses to key it.
inline constexpr size_t kCapacity = 512;
// The handler's bound on waiting for the daemons, all together.
inline constexpr std::chrono::milliseconds kDaemonWait{500};
// The longest ioctl argument or written report a Release carries.
inline constexpr size_t kMaxBytes = 16;

// What the handler does to release one line. Plain data, copied into a slot.
struct Release {
    enum class Kind : uint8_t {
        Ioctl,   // ioctl(fd, request, argument), e.g. TIOCMBIC with the RTS bit
        Write,   // write(fd, bytes), e.g. a CM108 report with the pin low
        Daemon,  // "T 0\n" to the rig-control daemon at `address`
    };

    // ioctl(2) of `request` on `fd` with a copy of the `size` bytes at
    // `argument` (at most kMaxBytes) as its argument.
    static Release ioctl(int fd, unsigned long request, const void* argument, size_t size) noexcept;
    // One write(2) of the `size` bytes at `bytes` (at most kMaxBytes) to `fd`.
    static Release write(int fd, const void* bytes, size_t size) noexcept;
    // "T 0\n" over a new TCP connection to `address` (at most a
    // sockaddr_storage).
    static Release daemon(const sockaddr* address, socklen_t size) noexcept;

    Kind kind = Kind::Write;
    int fd = -1;
    unsigned long request = 0;
    uint8_t size = 0;  // bytes used of `bytes`
    alignas(8) uint8_t bytes[kMaxBytes] = {};
    socklen_t address_size = 0;
    sockaddr_storage address = {};
};

// One slot of the table, held for as long as the object lives and armed with
// a Release while the line may be keyed; the destructor frees it. Once a
// line has a slot it keeps it through disarms and re-arms, so a full table
// never takes away the cover of a line it already holds. Move-only. The owner
// of a descriptor that a Release names must disarm before closing it (declare
// the ArmedLine after the descriptor).
class ArmedLine {
public:
    ArmedLine() = default;
    ArmedLine(ArmedLine&& other) noexcept;
    ArmedLine& operator=(ArmedLine&& other) noexcept;
    ArmedLine(const ArmedLine&) = delete;
    ArmedLine& operator=(const ArmedLine&) = delete;
    ~ArmedLine() { free(); }

    // Arms the line with `release`. The line keeps the slot it holds: a
    // release equal to the armed one changes nothing; another one moves to a
    // free slot first when there is one (so the line stays covered all the
    // way through), and is otherwise written in place, the slot unarmed only
    // while it is written. A line without a slot takes a free one; with the
    // table full it gets none, and false comes back.
    bool arm(const Release& release) noexcept;
    // A crash from now on leaves the line alone; the slot stays this line's.
    void disarm() noexcept;
    // Frees the slot of a line that is not armed, for a line that nothing
    // will key any more; an armed line keeps it.
    void give_back() noexcept;

    bool armed() const;
    // Whether the line holds a slot, armed or not.
    bool holds_slot() const { return slot_ >= 0; }

private:
    void free() noexcept;

    int slot_ = -1;
};

// Installs the handlers for the crash signals and an alternate signal
// stack for the calling thread (unless it has one already). Call once, on the
// main thread, before other threads start.
void install();

// An alternate signal stack for the thread that makes it, so that a stack
// overflow there still reaches the handler; given back when the object goes.
// A thread that already has one keeps it. Make it at the top of a thread's
// body, on that thread.
class ThreadStack {
public:
    ThreadStack() noexcept;
    ThreadStack(const ThreadStack&) = delete;
    ThreadStack& operator=(const ThreadStack&) = delete;
    ~ThreadStack();

private:
    void* memory_ = nullptr;  // mapped here, or nullptr
};

// The handler's walk over the table: every armed Release is carried out once,
// the daemons within kDaemonWait. For tests; the handler calls it itself.
void release_armed() noexcept;

// The number of armed slots (held ones that are disarmed do not count).
size_t armed_count() noexcept;

}  // namespace crash_unkey
