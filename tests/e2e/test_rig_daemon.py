"""One rig-control daemon, whatever becomes of the drivers that talk to it:
the real rigctld behind the harness proxy."""

import os
import time

import harness
from harness import StationTestCase, pb

LATE_AFTER_S = 3.0
CORRECTED_WITHIN_S = 3.0  # the watch reads every second; the margin is for a loaded machine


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

    def test_a_rig_found_keyed_when_the_driver_is_built_is_unkeyed(self):
        rig = self.station.rigctld
        self.assertEqual(harness.line_command(rig.port, "T 1\n"), "RPRT 0")
        self.assertEqual(rig.ptt(), "1")
        modem, conn = self.start_station_modem()  # asserts every line released
        self.close_station_modem(modem, conn)


if __name__ == "__main__":
    harness.main()
