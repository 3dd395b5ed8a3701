"""Signals from outside, sent while the whole station is keyed (harness
Station: the real rigctld behind a proxy, a CM108 node, a serial RTS line on
a pseudo-terminal): each signal that ends the process by default ends it in
order, each crash signal releases every line on its way down, and a
terminal's stop signals leave a transmission and the process running. Every
line must read released after the end. Rows run in parallel, each beside a
station of its own, and print how long the end took."""

import os
import resource
import signal
import sys
import time

import harness
from harness import pb


def rows_of(*names):
    """(name, number) of each signal named as the modem names it: "SIGTERM",
    "SIGRTMIN+3", "SIGRTMAX-1" (given so, named SIGRTMIN+n), "signal 32"."""
    rows = []
    for name in names:
        if name.startswith("signal "):
            rows.append((name, int(name.split()[1])))
            continue
        base, _, offset = name.replace("-", "+-").partition("+")
        number = getattr(signal, base) + int(offset or 0)
        if signal.SIGRTMIN < number < signal.SIGRTMAX:
            name = f"SIGRTMIN+{number - signal.SIGRTMIN}"
        rows.append((name, int(number)))
    return rows


def watch_end(case, modem, sent):
    """Watches a modem that was sent a signal at `sent` until it has ended
    and every line of its station reads released; returns the seconds from
    the signal to the process's end, to the local lines (serial, CM108)
    released, and to every line released. The daemon is asked only once the
    process has ended, so that no connection of the watch's competes with
    the modem's last ones; a daemon released then counts as released by the
    end."""
    ended = local = released = None
    deadline = sent + harness.TIMEOUT
    while released is None:
        case.assertLess(time.monotonic(), deadline, f"ended {ended}, local lines {local}: "
                        f"{case.station.released()}, {modem.stderr_lines()}")
        if local is None and not case.station.released(ask_daemon=False):
            local = time.monotonic() - sent
        if ended is None and modem.proc.poll() is not None:
            ended = time.monotonic() - sent
        if ended is not None and local is not None and not case.station.released():
            released = max(ended, local)
        time.sleep(0.01)
    return ended, local, released


def report(kind, figures):
    """Prints the figures of the rows that passed: seconds from the signal."""
    for name, ended, local, released in filter(None, figures):
        ended_text = "runs on" if ended is None else f"ended {ended:.3f}"
        print(f"  {kind} {name}: {ended_text}, serial and CM108 released {local:.3f}, "
              f"every line released {released:.3f}", file=sys.stderr)


class SignalEnds(harness.ModemTestCase):
    # Every signal whose default action ends the process and that can be
    # caught: the long known ones, and those that were missed once (the last
    # two standard ones, real-time signals across their range, and 32, a
    # number below SIGRTMIN that the C library reserves and leaves without a
    # handler of its own).
    TERMINATION = rows_of(
        "SIGHUP", "SIGINT", "SIGQUIT", "SIGTERM", "SIGUSR1", "SIGUSR2", "SIGALRM", "SIGVTALRM",
        "SIGPROF", "SIGXCPU", "SIGPOLL", "SIGPWR", "SIGSTKFLT", "SIGRTMIN", "SIGRTMIN+1",
        "SIGRTMIN+3", "SIGRTMAX-1", "SIGRTMAX", "signal 32")
    # Sent from outside, as a fault of the modem would raise them; SIGABRT is
    # also how std::terminate ends the process.
    CRASH = rows_of("SIGSEGV", "SIGABRT", "SIGBUS", "SIGFPE", "SIGILL", "SIGSYS", "SIGTRAP")
    STOP = rows_of("SIGTSTP", "SIGTTIN", "SIGTTOU")

    def setUp(self):
        super().setUp()
        # The signals that dump core by default end the modem by them again;
        # no core file is left behind (the modems inherit the limit).
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, (soft, hard))

    def test_each_termination_signal_while_keyed_ends_in_order_with_the_station_released(self):
        def row(case, row):
            name, number = row
            modem, conn = case.start_station_modem(name)
            case.key_station(modem, conn)
            sent = time.monotonic()
            modem.send_signal(number)
            figures = watch_end(case, modem, sent)
            case.assert_end(modem, conn, signal=number,
                            stderr=case.lines + [f"quillmar-modem: {name} received, exiting"])
            case.assert_released("after the exit")
            return (name, *figures)

        report("termination", harness.station_rows(self, self.TERMINATION, row))

    def test_a_number_the_c_library_has_taken_leaves_the_keyed_modem_serving(self):
        """33, reserved by the C library, which installs its own handler on it
        when the first thread starts (a modem serving its parent has
        threads): the modem neither ends nor unkeys, and ends as usual when
        the parent goes."""
        def row(case, row):
            name, number = row
            modem, conn = case.start_station_modem(name)
            case.key_station(modem, conn)
            modem.send_signal(number)
            time.sleep(0.5)
            case.assertIsNone(modem.proc.poll(), f"stderr: {modem.stderr_lines()}")
            case.assertEqual(case.station.keyed(), [], f"after {name}")
            case.assertEqual(modem.stderr_lines(), case.lines)
            case.close_station_modem(modem, conn)

        harness.station_rows(self, rows_of("signal 33"), row)

    def test_a_crash_while_keyed_releases_every_line_and_ends_by_its_signal(self):
        def row(case, row):
            name, number = row
            modem, conn = case.start_station_modem(name)
            case.key_station(modem, conn)
            sent = time.monotonic()
            modem.send_signal(number)
            ended, local, released = watch_end(case, modem, sent)
            case.assertEqual(modem.wait(), -number, f"stderr: {modem.stderr_lines()}")
            case.assertEqual(modem.stderr_lines(), case.lines)
            # The handler waits at most 500 ms for the daemon's reply, and a
            # loaded machine's proxy may carry the "T 0" to the daemon after
            # the process is gone; nothing else can unkey it by then.
            case.assertLess(released - ended, 3.0, f"released {released} s, ended {ended} s")
            case.assert_released(f"after {name}")
            return name, ended, local, released

        report("crash", harness.station_rows(self, self.CRASH, row))

    OUTPUT = 10
    FRAME = b"\x82\xa0\xa4\xa6@@`\x9c`\x86\x82\x98\x98a\x03\xf0stop"

    def test_a_terminal_stop_during_a_frame_leaves_it_playing_and_the_process_running(self):
        def row(case, row):
            name, number = row
            played = os.path.join(case.dir, "played.raw")
            case.station.alsa_config = harness.write_alsa_config(case.dir, {"tx": {
                "stream": "playback", "rates": [48000], "record_file": played}})
            # A group of its own whose parent is in another group of the
            # session: the kernel discards a stop sent to an orphaned group,
            # which would hide a modem that takes it.
            modem, conn = case.start_station_modem(name, process_group=0)
            conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
                device_id=self.OUTPUT, device_name="tx", sample_rate=48000, channels=1)))
            # A frame of a second of flags on each line, one after the other.
            for channel, _ in harness.Station.METHODS:
                conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
                    channel=channel, device_id=channel + 1, output_device_id=self.OUTPUT)))
            for channel, _ in harness.Station.METHODS:
                conn.send(pb.IpcMessage(transmit_frame=pb.TransmitFrame(
                    channel=channel, data=self.FRAME, txdelay_override_ms=1000)))
            case.assertTrue(case.station.rigctld.wait_ptt("1"), "the first frame never keyed")
            time.sleep(0.5)
            sent = time.monotonic()
            modem.send_signal(number)
            # Every frame plays to its unkey: the serial line's, the last,
            # was keyed and every line reads released.
            deadline = sent + harness.TIMEOUT
            while not (any(w & harness.TIOCM_RTS for w in case.station.serial_words())
                       and not case.station.released()):
                case.assertNotEqual(process_state(modem.proc.pid), "T", "the modem stopped")
                case.assertLess(time.monotonic(), deadline,
                                f"{case.station.released()}, {modem.stderr_lines()}")
                time.sleep(0.01)
            released = time.monotonic() - sent
            case.assertIsNone(modem.proc.poll())
            case.assertGreaterEqual(os.path.getsize(played), 2 * 48000 * 3)
            # The process runs on: it serves its parent to the usual end, with
            # only its own lines.
            case.close_station_modem(modem, conn)
            return name, None, released, released

        report("stop", harness.station_rows(self, self.STOP, row, workers=3))


def process_state(pid):
    """The state letter of /proc/{pid}/stat ("T" when stopped)."""
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0]


if __name__ == "__main__":
    harness.main()
