"""One rig-control daemon, whatever becomes of the drivers that talk to it:
the real rigctld behind the harness proxy."""

import os
import resource
import signal
import socket
import threading
import time

import harness
from harness import StationTestCase, pb

LATE_AFTER_S = 3.0
CORRECTED_WITHIN_S = 3.0  # the watch reads every second; the margin is for a loaded machine
OWED_UNKEYS = 70  # more than the crash table once held


def threads_named(pid, name):
    count = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                count += f.read().strip() == name
        except FileNotFoundError:
            pass
    return count


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


class RefusingDaemon:
    """A stand-in daemon on a free loopback port whose rig reads keyed and
    that refuses "T 0" ("RPRT -1"); it counts the unkeys it was sent."""

    def __init__(self):
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.unkeys = 0
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def address(self):
        return f"127.0.0.1:{self.port}"

    def _accept(self):
        while True:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        with conn, conn.makefile("rwb", buffering=0) as stream:
            for line in stream:
                command = line.strip()
                if command == b"T 0":
                    with self.lock:
                        self.unkeys += 1
                reply = {b"t": b"1\n", b"T 0": b"RPRT -1\n"}.get(command, b"RPRT 0\n")
                try:
                    stream.write(reply)
                except OSError:
                    return

    def unkeys_sent(self):
        with self.lock:
            return self.unkeys

    def close(self):
        self.server.close()


class RigDaemon(StationTestCase):
    def manual(self, conn, channel, keyed):
        conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=channel, keyed=keyed)))

    def wait_all_lines(self, modem):
        """Waits for every expected line, repeated ones too."""
        modem.wait_for_stderr(lambda _: len(modem.stderr_lines()) >= len(self.lines))
        self.assertEqual(modem.stderr_lines(), self.lines)

    def configure(self, conn, channel, method, device=""):
        conn.send(pb.IpcMessage(configure_ptt=pb.ConfigurePtt(
            channel=channel, method=method, device=device)))

    def test_a_late_key_after_the_drivers_replacement_and_the_paid_unkey_is_corrected(self):
        modem, conn = self.start_station_modem()
        rig, proxy = self.station.rigctld, self.station.proxy
        # The late key is unkeyed as a stale key, or as the owed unkey paid.
        corrected = f"quillmar-modem: rigctld: {proxy.address()} read keyed while unkeyed; unkeyed"
        paid = f"quillmar-modem: rigctld: owed unkey for '{proxy.address()}' paid"

        def corrections():
            lines = modem.stderr_lines()
            return lines.count(corrected) + lines.count(paid)

        for trial in range(2):
            with self.subTest(trial=trial):
                if trial:
                    self.configure(conn, harness.Station.RIGCTLD, "rigctld", proxy.address())
                    done = "quillmar-modem: PTT configured for channel 0 (rigctld)"
                    modem.wait_for_stderr(lambda l, n=modem.stderr_lines().count(done): (
                        modem.stderr_lines().count(done) > n))
                panics = sum(l.startswith("quillmar-modem: rigctld: PANIC-UNKEY")
                             for l in modem.stderr_lines())
                proxy.stall()
                self.manual(conn, harness.Station.RIGCTLD, True)
                self.configure(conn, harness.Station.RIGCTLD, "none")
                # The key's unkey and the replaced driver's release both fail.
                self.assertTrue(modem.wait_for_stderr(
                    lambda l: sum(x.startswith("quillmar-modem: rigctld: PANIC-UNKEY")
                                  for x in modem.stderr_lines()) >= panics + 2))
                before = corrections()
                proxy.heal()
                # The debt is paid (or found paid) before the late key comes.
                self.assertTrue(rig.wait_ptt("0"))
                time.sleep(LATE_AFTER_S)
                # The frame's "T 1", held in the link, reaches the daemon at last.
                self.assertEqual(harness.line_command(rig.port, "T 1\n"), "RPRT 0")
                late = time.monotonic()
                keyed_at = released_at = None
                while time.monotonic() < late + 10:
                    state = rig.ptt(timeout=1.0)
                    now = time.monotonic()
                    if state == "1" and keyed_at is None:
                        keyed_at = late
                    if state == "0" and keyed_at is not None:
                        released_at = now
                        break
                    time.sleep(0.02)
                self.assertIsNotNone(released_at, "never corrected")
                print(f"late key read keyed {released_at - keyed_at:.2f} s", flush=True)
                self.assertLess(released_at - keyed_at, CORRECTED_WITHIN_S)
                # The line comes once the daemon's report is read, which may be
                # after the rig already reads released.
                self.assertTrue(modem.wait_for_stderr(lambda _: corrections() >= before + 1),
                                modem.stderr_lines())
        self.close_station_modem(modem, conn)

    def test_two_channels_on_one_daemon_keep_each_others_keys_until_the_last_unkey(self):
        modem, conn = self.start_station_modem()
        rig = self.station.rigctld
        port = self.station.proxy.port
        for second in (f"localhost:{port}", f"127.0.0.1:{port}"):
            with self.subTest(second=second):
                self.configure(conn, 5, "rigctld", second)
                self.lines.append("quillmar-modem: PTT configured for channel 5 (rigctld)")
                self.wait_all_lines(modem)
                self.assertEqual(threads_named(modem.proc.pid, "quillmar-rigctl"), 1)
                print(f"threads with two channels on one daemon: {thread_count(modem.proc.pid)}",
                      flush=True)
                for channel, keyed, state in ((0, True, "1"), (5, True, "1"), (0, False, "1"),
                                              (5, False, "0"), (5, True, "1"), (0, True, "1"),
                                              (5, False, "1"), (0, False, "0")):
                    self.manual(conn, channel, keyed)
                    self.lines.append(f"quillmar-modem: ManualKey channel={channel} "
                                      f"keyed={'true' if keyed else 'false'}: ok")
                    self.wait_all_lines(modem)
                    self.assertEqual(rig.ptt(), state, f"channel {channel} keyed={keyed}")
        self.close_station_modem(modem, conn)

    def test_many_owed_unkeys_leave_a_key_on_another_daemon_covered_at_a_crash(self):
        # Once, every released driver's debt took a crash slot of its own:
        # 64 of them filled the table and the next key went out uncovered.
        soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
        resource.setrlimit(resource.RLIMIT_CORE, (0, hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_CORE, (soft, hard))
        other = harness.Rigctld()
        self.addCleanup(other.kill)
        modem, conn = self.start_station_modem()
        proxy = self.station.proxy
        channels = range(10, 10 + OWED_UNKEYS)
        for channel in channels:
            self.configure(conn, channel, "rigctld", proxy.address())
            self.manual(conn, channel, True)
        last = channels[-1]
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l == f"quillmar-modem: ManualKey channel={last} keyed=true: ok"))
        proxy.black_hole()
        for channel in channels:
            self.configure(conn, channel, "none")
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l == f"quillmar-modem: PTT configured for channel {last} (none)"))
        self.configure(conn, 3, "rigctld", other.address())
        self.manual(conn, 3, True)
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l == "quillmar-modem: ManualKey channel=3 keyed=true: ok"),
            modem.stderr_lines()[-5:])
        self.assertEqual(other.ptt(), "1")
        modem.send_signal(signal.SIGSEGV)
        self.assertEqual(modem.wait(), -signal.SIGSEGV)
        self.assertTrue(other.wait_ptt("0", within=3.0), "the other rig was left keyed")

    def test_a_rig_found_keyed_when_the_driver_is_built_is_unkeyed(self):
        rig = self.station.rigctld
        self.assertEqual(harness.line_command(rig.port, "T 1\n"), "RPRT 0")
        self.assertEqual(rig.ptt(), "1")
        modem, conn = self.start_station_modem()  # asserts every line released
        self.close_station_modem(modem, conn)

    def test_a_rig_found_keyed_that_refuses_the_unkey_is_retried_and_reported_at_the_end(self):
        daemon = RefusingDaemon()
        self.addCleanup(daemon.close)
        modem, conn = self.start_station_modem()
        self.configure(conn, 4, "rigctld", daemon.address())
        self.assertTrue(modem.wait_for_stderr(lambda l: l.startswith(
            "quillmar-modem: ConfigurePtt: build driver for channel 4 (rigctld): ")))
        # The build failed, but the unkey it owes is tried again.
        deadline = time.monotonic() + harness.TIMEOUT
        while daemon.unkeys_sent() < 3:
            self.assertLess(time.monotonic(), deadline, "the owed unkey was never retried")
            time.sleep(0.05)
        conn.shutdown_write()
        self.assertEqual(modem.wait(), 0)
        self.assertIn(f"quillmar-modem: rigctld: PANIC-UNKEY for '{daemon.address()}' \u2014 "
                      "owed unkey still unpaid at exit; radio may still be keyed, "
                      "last error: hamlib error code -1", modem.stderr_lines())
        self.assert_released("after the exit")


if __name__ == "__main__":
    harness.main()
