"""The end, as service managers and shells bring it: from the first
termination signal nothing new is keyed, and every release after it is
bounded, whatever is queued or owed. The real rigctld behind the harness
proxy; every line of the station reads released after each end."""

import os
import signal
import time

import harness
from harness import StationTestCase, pb

OUTPUT = 10
FRAME = b"\x82\xa0\xa4\xa6@@`\x9c`\x86\x82\x98\x98a\x03\xf0end"
RIG = harness.Station.RIGCTLD
SERIAL = harness.Station.SERIAL
CHURN_CYCLES = 20
# Generous hang guards; the figures themselves are printed.
RELEASE_BOUND_S = 5.0
CUT_BOUND_S = 1.0
MARGIN_S = 1.5


def keys_after(proxy, since):
    return [t for t, line in proxy.sent() if line == "T 1" and t > since]


class EndRows(StationTestCase):
    def wait_exit(self, modem):
        modem.proc.wait(timeout=60)
        return time.monotonic()

    def configure(self, conn, channel, method, device=""):
        conn.send(pb.IpcMessage(configure_ptt=pb.ConfigurePtt(
            channel=channel, method=method, device=device)))

    def manual(self, conn, channel, keyed):
        conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=channel, keyed=keyed)))

    def with_output(self):
        self.station.alsa_config = harness.write_alsa_config(
            self.dir, {"tx": {"stream": "playback", "rates": [48000]}})
        modem, conn = self.start_station_modem()
        conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
            device_id=OUTPUT, device_name="tx", sample_rate=48000, channels=1)))
        conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
            channel=RIG, output_device_id=OUTPUT)))
        return modem, conn

    def test_sigterm_with_frames_queued_behind_a_busy_main_loop_keys_nothing_more(self):
        modem, conn = self.with_output()
        for _ in range(3):
            conn.send(pb.IpcMessage(transmit_frame=pb.TransmitFrame(
                channel=RIG, data=FRAME, txdelay_override_ms=1300)))
        self.assertTrue(self.station.rigctld.wait_ptt("1"), "the first frame never keyed")
        # An input device that cannot start holds the main thread 500 ms.
        conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
            device_id=3, device_name="no-such-device", sample_rate=48000, channels=1)))
        conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
            channel=7, device_id=3)))
        conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))
        modem.wait_for_stderr(lambda l: "retrying in 500ms" in l)
        modem.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        ended = self.wait_exit(modem)
        print(f"busy main loop: ended {ended - signalled:.2f} s after SIGTERM", flush=True)
        self.assertEqual(keys_after(self.station.proxy, signalled), [])
        self.assert_released("after the exit")

    def test_two_sigterms_during_a_driver_rebuild_key_nothing(self):
        modem, conn = self.with_output()
        proxy = self.station.proxy
        proxy.black_hole()
        self.configure(conn, RIG, "rigctld", proxy.address())
        modem.wait_for_stderr(lambda l: l.startswith(
            "quillmar-modem: ConfigurePtt: build driver for channel 0 (rigctld): "))
        # The daemon answers slowly: the rebuild before the frame waits.
        proxy.stall()
        conn.send(pb.IpcMessage(transmit_frame=pb.TransmitFrame(channel=RIG, data=FRAME)))
        time.sleep(0.5)
        modem.send_signal(signal.SIGTERM)
        time.sleep(0.2)
        modem.send_signal(signal.SIGTERM)
        second = time.monotonic()
        proxy.heal()
        ended = self.wait_exit(modem)
        print(f"rebuild: ended {ended - second:.2f} s after the second SIGTERM", flush=True)
        self.assertEqual(keys_after(proxy, second - 0.2), [])
        self.assertLess(ended - second, CUT_BOUND_S + MARGIN_S)
        self.assert_released("after the exit")

    def test_twenty_owed_unkeys_to_a_black_holed_daemon_end_soon_after_a_second_signal(self):
        modem, conn = self.start_station_modem()
        proxy = self.station.proxy
        channels = range(10, 30)
        for channel in channels:
            self.configure(conn, channel, "rigctld", proxy.address())
            self.manual(conn, channel, True)
        modem.wait_for_stderr(lambda l: l == "quillmar-modem: ManualKey channel=29 keyed=true: ok")
        proxy.black_hole()
        for channel in channels:
            self.configure(conn, channel, "none")
        modem.wait_for_stderr(lambda l: l.startswith("quillmar-modem: rigctld: PANIC-UNKEY"))
        modem.wait_for_stderr(lambda l: l == "quillmar-modem: PTT configured for channel 29 (none)")
        modem.send_signal(signal.SIGTERM)
        first = time.monotonic()
        time.sleep(1.0)
        modem.send_signal(signal.SIGTERM)
        second = time.monotonic()
        ended = self.wait_exit(modem)
        print(f"owed unkeys: ended {ended - first:.2f} s after the first signal, "
              f"{ended - second:.2f} s after the second", flush=True)
        self.assertLess(ended - second, CUT_BOUND_S + MARGIN_S)
        self.assertTrue(any("owed unkey still unpaid at exit" in l for l in modem.stderr_lines()))

    def test_two_keyed_channels_and_an_unreachable_daemon_host_end_within_the_bounds(self):
        for second_signal in (False, True):
            with self.subTest(second_signal=second_signal):
                modem, conn = self.start_station_modem(f"modem-{second_signal}")
                proxy = self.station.proxy
                self.configure(conn, 5, "rigctld", proxy.address())
                self.manual(conn, RIG, True)
                self.manual(conn, 5, True)
                modem.wait_for_stderr(lambda l: l == "quillmar-modem: ManualKey channel=5 keyed=true: ok")
                proxy.unreachable()
                modem.send_signal(signal.SIGTERM)
                first = time.monotonic()
                second = None
                if second_signal:
                    time.sleep(1.0)
                    modem.send_signal(signal.SIGTERM)
                    second = time.monotonic()
                ended = self.wait_exit(modem)
                print(f"unreachable host: ended {ended - first:.2f} s after the first signal"
                      + (f", {ended - second:.2f} s after the second" if second else ""),
                      flush=True)
                self.assertLess(ended - first, RELEASE_BOUND_S + MARGIN_S)
                if second:
                    self.assertLess(ended - second, CUT_BOUND_S + MARGIN_S)
                self.assertTrue(any(l.startswith("quillmar-modem: rigctld: PANIC-UNKEY")
                                    for l in modem.stderr_lines()))
                # The station's own lines are released; the rig waits behind the host.
                proxy.close()
                self.station.proxy = harness.TcpProxy(self.station.rigctld.port)
                self.station.rigctld.restart()

    def churn(self, name):
        """The station's modem on a paced card (input and output), the rigctld
        and serial lines keyed by hand, then CHURN_CYCLES audio starts and
        stops sent at once."""
        self.station.alsa_config = harness.write_alsa_config(
            self.dir, {"card": {"rates": [48000], "tone_hz": 1200}})
        modem, conn = self.start_station_modem(name)
        for device, source in ((1, "soundcard"), (OUTPUT, "")):
            conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
                device_id=device, source_type=source, device_name="card", sample_rate=48000,
                channels=1)))
        for channel in (RIG, SERIAL):
            conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
                channel=channel, device_id=1, output_device_id=OUTPUT)))
            self.manual(conn, channel, True)
        modem.wait_for_stderr(
            lambda l: l == f"quillmar-modem: ManualKey channel={SERIAL} keyed=true: ok")
        for _ in range(CHURN_CYCLES):
            conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))
            conn.send(pb.IpcMessage(stop_audio=pb.StopAudio()))
        return modem, conn

    def test_audio_churn_beside_hand_keys_ends_within_the_bounds_every_time(self):
        """Two lines keyed by hand, the audio started and stopped again and
        again on a paced card, then Shutdown or SIGTERM, with the daemon
        answering or its host gone: each end comes within the release bound
        (measured from the final status, or from the signal) and leaves the
        station's lines released."""
        ends = [(end, gone) for _ in range(2) for end in ("Shutdown", "SIGTERM")
                for gone in (False, True)]
        for i, (end, gone) in enumerate(ends):
            with self.subTest(run=i, end=end, daemon_gone=gone):
                modem, conn = self.churn(f"churn-{i}")
                if gone:
                    self.station.proxy.unreachable()
                if end == "Shutdown":
                    conn.send(pb.IpcMessage(shutdown=pb.Shutdown()))
                    final = conn.wait_for(lambda m: m.HasField("status_update")
                                          and m.status_update.shutdown_complete)
                    self.assertIsNotNone(final, modem.stderr_lines())
                    began = final[0]
                else:
                    modem.send_signal(signal.SIGTERM)
                    began = time.monotonic()
                ended = self.wait_exit(modem)
                print(f"churn run {i} ({end}, daemon {'gone' if gone else 'answering'}): "
                      f"ended {ended - began:.2f} s after the end began", flush=True)
                self.assertLess(ended - began, RELEASE_BOUND_S + MARGIN_S, modem.stderr_lines())
                self.assertEqual(modem.proc.returncode, 0 if end == "Shutdown" else -signal.SIGTERM)
                self.assertEqual([l for l in modem.stderr_lines()
                                  if not harness.MODEM_LINE.fullmatch(l)], [])
                self.assertEqual(self.station.released(ask_daemon=not gone), [])
                if gone:
                    self.assertTrue(any(l.startswith("quillmar-modem: rigctld: PANIC-UNKEY")
                                        for l in modem.stderr_lines()))
                    # The next run gets a daemon of its own again.
                    self.station.proxy.close()
                    self.station.proxy = harness.TcpProxy(self.station.rigctld.port)
                    self.station.rigctld.restart()


if __name__ == "__main__":
    harness.main()
