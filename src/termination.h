#pragma once

// How the process treats every signal, from one table, and the termination
// signals of the modem and the recorder.
//
// The rule behind the table: a signal that can be caught and whose default
// action ends the process must never end it where it stands, since a
// transmitter may be keyed or a recording unwritten. It ends the process in
// order (End), unless it reports a fault of the process itself (Crash: the
// last-resort unkey of tx/crash_unkey.h runs, then its default action) or it
// would come from the process's own writes (SIGPIPE, SIGXFSZ: ignored, so the
// write fails with an error instead). The terminal's stop signals are ignored
// too: a stop must not freeze a keyed transmitter (a background write to the
// terminal then goes through, a background read fails with an error). What is
// left keeps its default action: KILL and STOP cannot be caught, and CONT,
// CHLD, URG and WINCH do not end the process.
//
// The numbers below SIGRTMIN that the C library reserves (glibc: 32 for
// thread cancellation, 33 for its set-id calls) end the process by default
// too, so they are End as long as the C library leaves them to us: while the
// kernel holds no handler of its own for them. Its sigaction refuses them, so
// they are installed by the kernel's own call. The process cancels no thread
// and makes no set-id call, so the C library never needs them here; where it
// installs its handler all the same (glibc does for 33 when the first thread
// starts), the number is its own from then on and no longer ends the process.
//
// An End signal is noted: the main loop ends at its next turn, a write blocked
// on the parent gives up, and the transmission in hand plays on for a bounded
// time before it is cut. A second one asks for that cut at once; later ones
// change nothing. After the teardown (every PTT driver released, the socket
// file removed) the process raises the first signal again, so its parent sees
// the same wait status as for the default action.

#include <string>
#include <vector>

namespace termination {

// What the process does on a signal.
enum class Treatment {
    End,      // caught by install(): the process ends in order, then raises it again
    Crash,    // caught by crash_unkey::install(): the last-resort unkey, then the default action
    Ignored,  // ignored from the start, by ignore_signals()
    Default,  // left to its default action
};

// The treatment of `signal_number`; Default for a number that is no signal.
// For a number the C library reserves, read from the kernel's disposition
// now: End while the C library leaves it to us, Default once it is its own.
Treatment treatment(int signal_number);

// The signals of `kind` in ascending order, from 1 to SIGRTMAX (read at run
// time, as SIGRTMIN is).
std::vector<int> signals_of(Treatment kind);

// Ignores the Ignored signals. Call once, on the main thread, before any
// other thread starts; every mode of the process does.
void ignore_signals();

// Installs the handlers of the End signals (async-signal-safe: they note the
// signal and make wake_fd() readable), those the C library's sigaction
// refuses by the kernel's call. Call once, on the main thread, before any
// other thread starts. The crash handler is installed beside these, by its
// own module.
void install();

// The first signal noted, or 0 while none has come.
int received();

// True once a second termination signal has come: the transmission in hand is
// cut at once.
bool cut_requested();

// A descriptor that reads readable from the first signal on (it is never
// drained), for waits that must give up then; -1 before install() or if it
// could not be made.
int wake_fd();

// "SIGTERM", "SIGPWR", "SIGRTMIN", "SIGRTMIN+3", "SIGRTMAX", ... for the
// signals of the table, "signal {n}" for any other number (the numbers the C
// library reserves among them: "signal 32").
std::string name(int signal_number);

// Restores the default action of `signal_number` and raises it on the calling
// thread (by the kernel's calls for a number the C library refuses). Returns
// only if the signal did not end the process.
void raise_again(int signal_number);

// A last step of the process's own that the crash handler takes once every
// PTT line is released (the recorder completes the header of the file it
// writes). It runs inside the handler: it may call only async-signal-safe
// functions, on data it finds ready, and must not allocate.
using CrashStep = void (*)() noexcept;

// Makes `step` the crash handler's last step, in place of any before; null
// for none. Async-signal-safe.
void set_crash_step(CrashStep step) noexcept;

// Takes the crash step, if one is set. For the crash handler.
void take_crash_step() noexcept;

}  // namespace termination
