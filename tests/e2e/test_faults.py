"""Faults from outside the modem, seen from the parent: a parent that goes
away or sends what cannot be read, a termination signal during a
transmission or a blocked write (test_signals.py has the signal tables,
test_record.py the recorder's faults). Each scenario runs beside a whole
station (harness Station: the real rigctld behind a proxy, a CM108 node, a
serial RTS line); after the fault and again after the modem has exited,
every PTT line must read released."""

import glob
import os
import random
import re
import select
import signal
import socket
import struct
import subprocess
import time

import harness
from harness import MODEM_LINE, PEER_CLOSED, READ_ERROR, StationTestCase, pb

CUT = re.compile(r"quillmar-modem: TransmitFrame: cut after (\d+) ms \((\d+)/(\d+) samples\)")
DROPPED_TWO = "quillmar-modem: TransmitFrame: dropped 2 queued transmissions"
# Frames of the recording that keeps a channel busy: their messages fill the
# connection of a parent that stopped reading long before the file ends.
BUSY_FRAMES = 320
# The transmission the busy channel's writes must outlast: a sanitized binary
# decodes several times slower, so it takes longer to fill the connection.
BUSY_TRANSMISSION_S = 12 if os.environ.get("QUILLMAR_SANITIZED") == "1" else 4
# Unread bytes beyond which a connection that stops growing is full, not
# merely waiting for a source that has yet to start.
STUCK_UNREAD = 1024
# How long the transmission in hand plays on after the end began.
END_BOUND_S = 10.0


def wait_stuck_writing(test, conn):
    """Waits until the modem is stuck in a write to `conn`, which has stopped
    reading: more than STUCK_UNREAD bytes unread and no more arriving.
    Returns the bytes unread."""
    deadline = time.monotonic() + harness.TIMEOUT
    unread = conn.unread_bytes()
    while True:
        time.sleep(0.3)
        if conn.unread_bytes() == unread and unread > STUCK_UNREAD:
            return unread
        test.assertLess(time.monotonic(), deadline, "the modem never stopped writing")
        unread = conn.unread_bytes()

class ParentFaults(StationTestCase):
    def test_a_parent_that_ends_or_sends_garbage_ends_the_modem_cleanly(self):
        rows = [
            ("close after two length bytes", b"\x00\x00", PEER_CLOSED),
            ("close inside a body", struct.pack(">I", 10) + b"abc",
             "quillmar-modem: ipc read error: failed to fill whole buffer, exiting"),
            ("length 65537", struct.pack(">I", 65537),
             "quillmar-modem: ipc read error: frame too large: 65537 > 65536, exiting"),
            # Field 1 as a varint whose bytes never end.
            ("undecodable body", struct.pack(">I", 2) + b"\x08\x80", READ_ERROR),
        ]
        for name, sent, line in rows:
            with self.subTest(name):
                modem, conn = self.start_station_modem(name.replace(" ", "-"))
                self.key_station(modem, conn)
                conn.send_raw(sent)
                conn.shutdown_write()
                self.assertEqual(conn.wait_end(), "eof")
                self.assert_end(modem, conn, stderr=self.lines + [line])
                self.assert_released("after the exit")

    def test_a_parent_killed_while_the_station_is_keyed(self):
        modem, conn = self.start_station_modem()
        self.key_station(modem, conn)
        conn.abort()
        lines = self.assert_ended_by_parent_gone(modem)
        self.assertEqual(lines[:-1], self.lines)
        self.assert_released("after the exit")

    def test_two_hundred_corpus_bodies_then_an_undecodable_one(self):
        bodies = corpus_bodies(199)
        modem, conn = self.start_station_modem()
        for body in bodies:
            conn.send_raw(struct.pack(">I", len(body)) + body)
        conn.send_raw(struct.pack(">I", 1) + b"\xff")
        conn.shutdown_write()
        # Start failures and unreachable daemons among the requests take
        # their retries; under ThreadSanitizer that adds up.
        end = conn.wait_end(timeout=10 * harness.TIMEOUT)
        self.assertEqual(modem.wait(timeout=harness.TIMEOUT), 0, f"stderr: {modem.stderr_lines()}")
        self.assertEqual(end, "eof", f"stderr: {modem.stderr_lines()}")
        self.assertFalse(os.path.lexists(modem.socket_path))
        # The end's line comes once; what the transmit worker still finishes
        # in the teardown may follow it.
        lines = modem.stderr_lines()
        self.assertEqual(len([l for l in lines if READ_ERROR.fullmatch(l)]), 1, lines)
        self.assertEqual([l for l in lines if not MODEM_LINE.fullmatch(l)], [])
        self.assert_released("after the exit")


class RigctldLinkFaults(StationTestCase):
    """The unkey of the rigctld line meets a broken link; the driver's retries
    or its keepalive's owed unkey must still release the daemon's PTT."""

    OWED_UNKEY_S = 8.0

    def unkey_rigctld(self, conn):
        conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=harness.Station.RIGCTLD)))

    def assert_rigctld_released_within(self, seconds, when):
        self.assertTrue(self.station.rigctld.wait_ptt("0", seconds), f"rigctld still keyed {when}")

    def end(self, modem, conn):
        # The unkey's own outcome comes once its retries are over, which may
        # be after the daemon already reads released.
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l.startswith("quillmar-modem: ManualKey channel=0 keyed=false: ")))
        self.close_station_modem(modem, conn)

    def test_a_link_cut_while_keyed_is_unkeyed_over_a_fresh_connection(self):
        modem, conn = self.start_station_modem()
        self.key_station(modem, conn)
        self.station.proxy.cut()
        self.unkey_rigctld(conn)
        self.assert_rigctld_released_within(self.OWED_UNKEY_S, "after the cut")
        self.end(modem, conn)

    def test_a_daemon_stopped_across_the_unkey_is_unkeyed_once_it_runs(self):
        modem, conn = self.start_station_modem()
        self.key_station(modem, conn)
        self.station.rigctld.stop()
        self.unkey_rigctld(conn)
        # The unkey and its retries give up on the silent daemon.
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l.startswith("quillmar-modem: ManualKey channel=0 keyed=false: ")))
        self.assertEqual(self.station.rigctld.ptt(timeout=0.5), None)
        self.station.rigctld.cont()
        self.assert_rigctld_released_within(self.OWED_UNKEY_S, "after the daemon ran again")
        # A daemon that was stopped answers new connections late for a while
        # (the connects queued meanwhile overflowed its backlog). Once the
        # modem's watch, which saw it go, has read it again, the release at
        # the end meets a daemon that has caught up and needs no retry.
        if any("keepalive: up \u2192 down" in l for l in modem.stderr_lines()):
            self.assertTrue(modem.wait_for_stderr(lambda l: "keepalive: down \u2192 up" in l))
        self.end(modem, conn)

    def test_a_link_black_holed_around_the_unkey_is_unkeyed_once_healed(self):
        modem, conn = self.start_station_modem()
        self.key_station(modem, conn)
        self.station.proxy.black_hole()
        time.sleep(2.5)
        self.unkey_rigctld(conn)
        time.sleep(2.5)
        self.station.proxy.heal()
        self.assert_rigctld_released_within(self.OWED_UNKEY_S, "after the link healed")
        self.end(modem, conn)


def corpus_bodies(count):
    """`count` decodable bodies: every frame of the checked-in corpus of the
    parent stream, and copies of them with a byte changed, each decoded and
    encoded again. A shutdown would end the run early and a level scan of a
    changed duration could outlast it; neither is taken."""
    bodies = []
    for path in sorted(glob.glob(os.path.join(os.environ["QUILLMAR_CORPUS_DIR"], "ipc_stream", "*"))):
        with open(path, "rb") as f:
            data = f.read()[1:]  # the first byte seeds how the target splits the stream
        while len(data) >= 4:
            (length,) = struct.unpack(">I", data[:4])
            if length > len(data) - 4:
                break
            bodies.append(data[4:4 + length])
            data = data[4 + length:]
    chosen = []
    rng = random.Random(26)
    # The protobuf library logs each refused text on standard error.
    saved_stderr = os.dup(2)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 2)
    try:
        while len(chosen) < count:
            changed = changed_body(rng, bodies, len(chosen) >= len(bodies))
            if changed is not None:
                chosen.append(changed)
    finally:
        os.dup2(saved_stderr, 2)
        os.close(saved_stderr)
    return chosen


def changed_body(rng, bodies, change):
    """A body of `bodies`, with one byte changed when `change` holds, decoded
    and encoded again without the fields it does not know; None when it does
    not decode or must not be sent."""
    body = bytearray(rng.choice(bodies))
    if body and change:
        body[rng.randrange(len(body))] = rng.randrange(256)
    message = pb.IpcMessage()
    try:
        message.ParseFromString(bytes(body))
    except Exception:  # noqa: BLE001 - any refusal
        return None
    if message.WhichOneof("payload") in ("shutdown", "scan_input_levels"):
        return None
    message.DiscardUnknownFields()  # the modem refuses a known field of another wire type
    return message.SerializeToString()


class TransmissionFaults(StationTestCase):
    """A frame queued on every line of the station, each playing a second of
    flags on a paced test sound card, and a fault while the first plays."""

    OUTPUT = 10
    FRAME = b"\x82\xa0\xa4\xa6@@`\x9c`\x86\x82\x98\x98a\x03\xf0fault"

    def start_with_output(self, name="modem", **device):
        """The station's modem with OUTPUT configured on the paced playback
        device "tx" (with the plugin's `device` settings), recording what it
        plays into self.played."""
        self.played = os.path.join(self.dir, f"played-{name}.raw")
        self.station.alsa_config = harness.write_alsa_config(self.dir, {"tx": {
            "stream": "playback", "rates": [48000], "record_file": self.played, **device}})
        modem, conn = self.start_station_modem(name)
        conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
            device_id=self.OUTPUT, device_name="tx", sample_rate=48000, channels=1)))
        return modem, conn

    def start_transmissions(self, name="modem", txdelay_ms=1000):
        modem, conn = self.start_with_output(name)
        for channel, _ in harness.Station.METHODS:
            conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
                channel=channel, device_id=channel + 1, output_device_id=self.OUTPUT)))
        for channel, _ in harness.Station.METHODS:
            conn.send(pb.IpcMessage(transmit_frame=pb.TransmitFrame(
                channel=channel, data=self.FRAME, txdelay_override_ms=txdelay_ms)))
        # Every transmission is queued once a status report counts the last.
        self.assertIsNotNone(conn.wait_for(
            lambda m: m.HasField("status_update") and m.status_update.channel == self.station.SERIAL
            and m.status_update.tx_frames == 1), modem.stderr_lines())
        # The rigctld line goes first.
        self.assertTrue(self.station.rigctld.wait_ptt("1"), "the first transmission never keyed")
        self.lines.append(f"quillmar-modem: TX sink opened for device_id={self.OUTPUT} at 48000 Hz")
        self.wait_lines(modem)
        return modem, conn

    def test_a_sound_card_failing_mid_playback_unkeys_and_the_next_frame_plays(self):
        modem, conn = self.start_with_output(fail_after_ms=300)
        conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
            channel=harness.Station.CM108, output_device_id=self.OUTPUT)))
        for _ in range(2):
            conn.send(pb.IpcMessage(transmit_frame=pb.TransmitFrame(
                channel=harness.Station.CM108, data=self.FRAME, txdelay_override_ms=1000)))
        self.wait_reports(modem, 5)
        self.assert_released("after both transmissions")
        conn.shutdown_write()
        self.assertEqual(modem.wait(), 0, f"stderr: {modem.stderr_lines()}")
        self.assert_lines(modem, PEER_CLOSED)
        self.assert_released("after the exit")
        # Each transmission played until its stream failed, the second on a
        # stream of its own, and neither waited for a drain that never came.
        lines = modem.stderr_lines()
        self.assertEqual(lines.count("cpal output stream failed, rebuilding"), 2, lines)
        self.assertEqual(lines.count(
            f"quillmar-modem: TX sink opened for device_id={self.OUTPUT} at 48000 Hz"), 2, lines)
        self.assertEqual([l for l in lines if "drain timeout" in l], [])
        self.assertGreaterEqual(os.path.getsize(self.played), 2 * 2 * 48000 // 4)

    def wait_reports(self, modem, count):
        """Waits for `count` reports on the CM108 node: the configuration's
        unkeyed one, then a key and an unkey per transmission."""
        deadline = time.monotonic() + harness.TIMEOUT
        while len(self.station.cm108_reports()) < count:
            self.assertLess(time.monotonic(), deadline,
                            f"reports {self.station.cm108_reports()}, {modem.stderr_lines()}")
            time.sleep(0.05)

    def test_sigterm_mid_transmission(self):
        modem, conn = self.start_transmissions(txdelay_ms=3000)
        modem.send_signal(signal.SIGTERM)
        self.assertEqual(modem.wait(), -signal.SIGTERM, f"stderr: {modem.stderr_lines()}")
        self.assertFalse(os.path.lexists(modem.socket_path))
        # The end is told when the main loop meets it, before the worker's
        # teardown drops the queued transmissions.
        self.assertEqual(modem.stderr_lines()[len(self.lines):],
                         ["quillmar-modem: SIGTERM received, exiting", DROPPED_TWO])
        self.assert_released("after the exit")
        # The transmission in hand, well inside the bound, played to its end:
        # three seconds of flags at least.
        self.assertGreaterEqual(os.path.getsize(self.played), 2 * 48000 * 3)

    def test_parent_killed_while_a_rigctld_transmission_plays(self):
        modem, conn = self.start_transmissions(txdelay_ms=3000)
        conn.abort()
        self.assertEqual(modem.wait(), 0, f"stderr: {modem.stderr_lines()}")
        lines = modem.stderr_lines()
        self.assertTrue(lines[-2] == PEER_CLOSED or READ_ERROR.fullmatch(lines[-2]), lines)
        self.assert_lines(modem, DROPPED_TWO)
        self.assert_released("after the exit")

    # A 20 s frame on the rigctld line, the other two queued behind it.
    LONG_MS = 20000

    def assert_cut_end(self, modem, first_line, status):
        """The run ended with `status` after the frame in hand was cut (the
        line gives its time and the samples played of it, fewer than all) and
        the queued ones dropped, the end's own line (if any) before both; every
        line released. Returns the cut's time in ms."""
        self.assertEqual(modem.wait(), status, f"stderr: {modem.stderr_lines()}")
        self.assertFalse(os.path.lexists(modem.socket_path))
        lines = modem.stderr_lines()
        ended = lines[len(self.lines):]
        self.assertEqual(len(ended), 3 if first_line else 2, lines)
        if first_line:
            self.assertEqual(ended.pop(0), first_line, lines)
        cut = CUT.fullmatch(ended[0])
        self.assertIsNotNone(cut, lines)
        ms, played, total = map(int, cut.groups())
        self.assertGreaterEqual(total, 48000 * self.LONG_MS // 1000)
        self.assertLess(played, total)
        self.assertEqual(ended[1], DROPPED_TWO, lines)
        self.assert_lines(modem, DROPPED_TWO)
        self.assert_released("after the exit")
        self.assertLess(os.path.getsize(self.played), 2 * 48000 * self.LONG_MS // 1000)
        return ms

    def test_a_second_sigterm_cuts_a_long_frame_at_once(self):
        modem, conn = self.start_transmissions(txdelay_ms=self.LONG_MS)
        first = time.monotonic()
        modem.send_signal(signal.SIGTERM)
        received = "quillmar-modem: SIGTERM received, exiting"
        # The end is told at once, and the frame plays on.
        self.assertTrue(modem.wait_for_stderr(lambda l: l == received), modem.stderr_lines())
        self.assertIsNone(modem.proc.poll())
        self.assertEqual(self.station.rigctld.ptt(), "1")
        modem.send_signal(signal.SIGTERM)
        self.assert_cut_end(modem, received, -signal.SIGTERM)
        # Cut by the second signal, well before the bound would have cut it.
        self.assertLess(time.monotonic() - first, END_BOUND_S)

    def test_the_end_cuts_a_long_frame_on_the_bound(self):
        rows = [
            ("SIGTERM", lambda conn, modem: modem.send_signal(signal.SIGTERM),
             "quillmar-modem: SIGTERM received, exiting", -signal.SIGTERM),
            ("Shutdown", lambda conn, modem: conn.send(pb.IpcMessage(shutdown=pb.Shutdown())),
             None, 0),
        ]
        for name, end, first_line, status in rows:
            with self.subTest(name):
                modem, conn = self.start_transmissions(name, txdelay_ms=self.LONG_MS)
                began = time.monotonic()
                end(conn, modem)
                ms = self.assert_cut_end(modem, first_line, status)
                took = time.monotonic() - began
                # The frame played on for the bound, then the lines were
                # released and the process ended.
                self.assertGreaterEqual(took, END_BOUND_S - 0.5)
                self.assertGreaterEqual(ms, END_BOUND_S * 1000)
                self.assertLess(took, END_BOUND_S + harness.TIMEOUT)

    def test_a_parent_that_stops_reading_while_a_busy_channel_decodes(self):
        # Minutes of frames, decoded far faster than real time: their
        # messages fill the connection long before the transmission ends.
        busy = os.path.join(self.dir, "busy.flac")
        harness.make_recording(busy, "flac", 11025, frames=BUSY_FRAMES)
        modem, conn = self.start_with_output()
        conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
            device_id=4, source_type="flac_fast", device_name=busy)))
        conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
            channel=harness.Station.CM108, device_id=4, output_device_id=self.OUTPUT,
            demod_ensemble="single")))
        conn.pause_reading()
        conn.send(pb.IpcMessage(transmit_frame=pb.TransmitFrame(
            channel=harness.Station.CM108, data=self.FRAME,
            txdelay_override_ms=BUSY_TRANSMISSION_S * 1000)))
        conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))
        # While the frame plays, the modem gets stuck in a write: nothing more
        # arrives, and the source, which a reading parent sees end within
        # seconds, has not ended.
        self.wait_reports(modem, 2)
        unread = wait_stuck_writing(self, conn)
        self.assertEqual(len(self.station.cm108_reports()), 2, "unkeyed before the modem stuck")
        self.assertNotIn("quillmar-modem: audio source 4 ended", modem.stderr_lines())
        # The frame still plays to its end and unkeys.
        self.wait_reports(modem, 3)
        self.assert_released("after the transmission")
        self.assertGreaterEqual(os.path.getsize(self.played), 2 * 48000 * BUSY_TRANSMISSION_S)
        self.assertEqual(conn.unread_bytes(), unread)
        conn.abort()
        self.assert_lines(modem, self.assert_ended_by_parent_gone(modem)[-1])
        self.assert_released("after the exit")


class StandardErrorFaults(StationTestCase):
    OUTPUT = 10

    def launch_with_stderr(self, stderr_fd):
        """The modem on the station with standard error on `stderr_fd`, which
        the harness does not read; returns the process and its connection
        once ModemReady came."""
        path = self.socket_path()
        proc = subprocess.Popen([harness.MODEM, path], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=stderr_fd, env=self.station.env())

        def end():
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdout.close()
        self.addCleanup(end)
        ready = select.select([proc.stdout], [], [], harness.READY_TIMEOUT)[0]
        self.assertTrue(ready and proc.stdout.read(1) == b"\n", "no readiness byte")
        conn = harness.Connection(path)
        self.addCleanup(conn.close)
        self.assertIsNotNone(conn.wait_for(lambda m: m.HasField("modem_ready")))
        return proc, conn

    def wait_station(self, check, what):
        deadline = time.monotonic() + harness.TIMEOUT
        while check():
            self.assertLess(time.monotonic(), deadline, f"{what}: {check()}")
            time.sleep(0.02)

    def test_a_parent_that_closes_standard_error_while_keyed(self):
        self.station.alsa_config = harness.write_alsa_config(
            self.dir, {"tx": {"stream": "playback", "rates": [48000]}})
        read_end, write_end = os.pipe()
        proc, conn = self.launch_with_stderr(write_end)
        os.close(write_end)
        for message in self.station.ptt_messages():
            conn.send(message)
        conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
            device_id=self.OUTPUT, device_name="tx", sample_rate=48000, channels=1)))
        conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
            channel=harness.Station.RIGCTLD, output_device_id=self.OUTPUT)))
        self.wait_station(self.station.released, "not released after the configuration")
        # Two lines keyed by hand, then a three-second frame on the rigctld line.
        for channel in (harness.Station.CM108, harness.Station.SERIAL):
            conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=channel, keyed=True)))
        conn.send(pb.IpcMessage(transmit_frame=pb.TransmitFrame(
            channel=harness.Station.RIGCTLD, data=b"stderr closed", txdelay_override_ms=3000)))
        self.wait_station(self.station.keyed, "never keyed")

        # The parent stops reading standard error for good; the modem's next
        # lines (a refused frame, then the end's) find no reader.
        os.close(read_end)
        try:
            conn.send(pb.IpcMessage(transmit_frame=pb.TransmitFrame(channel=9, data=b"x")))
            conn.send(pb.IpcMessage(transmit_test_signal=pb.TransmitTestSignal(
                request_id=1, channel=9, kind=1)))
        except OSError:
            pass  # the modem is gone: said below
        answer = conn.wait_for(lambda m: m.HasField("test_signal_result"))
        if answer is None:
            self.fail(f"the modem ended with {proc.wait(harness.TIMEOUT)}, "
                      f"lines {self.station.released()}")
        self.assertEqual(answer[1].test_signal_result.error, "unknown channel 9")
        self.assertEqual(self.station.keyed(), [], "released before the end")
        conn.shutdown_write()
        self.assertEqual(conn.wait_end(), "eof")
        self.assertEqual(proc.wait(harness.TIMEOUT), 0)
        self.assertFalse(os.path.lexists(self.socket_path()), "the socket file is still there")
        self.assert_released("after the exit")


class SourceFaults(StationTestCase):
    def test_a_flac_file_and_standard_input_ending_beside_a_running_udp_device(self):
        flac = os.path.join(self.dir, "frame.flac")
        raw = os.path.join(self.dir, "frame.raw")
        (payload,) = harness.make_recording(flac, "flac", 48000)
        harness.make_recording(raw, "raw", 48000)
        with open(raw, "rb") as f:
            recording = f.read()
        port = harness.free_udp_port()
        modem, conn = self.start_station_modem(stdin=subprocess.PIPE)
        sources = [(4, "flac", flac, 0), (5, "stdin", "", 48000),
                   (6, "sdr_udp", f"127.0.0.1:{port}", 48000)]
        for device, kind, name, rate in sources:
            conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
                device_id=device, source_type=kind, device_name=name, sample_rate=rate)))
            conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
                channel=device, device_id=device)))
        conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))
        udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(udp.close)

        def frame_on(channel, after):
            found = conn.wait_for(lambda m: m.HasField("received_frame")
                                  and m.received_frame.channel == channel, after=after)
            self.assertIsNotNone(found, f"no frame on channel {channel}: {modem.stderr_lines()}")
            self.assertEqual(found[1].received_frame.data, payload)

        def ended(device):
            line = f"quillmar-modem: audio source {device} ended"
            self.assertTrue(modem.wait_for_stderr(lambda l: l == line), modem.stderr_lines())
            return len(conn.messages())

        # The FLAC file plays its frame and ends while the others wait.
        frame_on(4, 0)
        after = ended(4)
        # Standard input then carries the frame and one byte more, and ends.
        modem.proc.stdin.write(recording + b"\x01")
        modem.proc.stdin.close()
        frame_on(5, after)
        after = ended(5)
        # The UDP device still runs.
        for i in range(0, len(recording), 1920):
            udp.sendto(recording[i:i + 1920], ("127.0.0.1", port))
            time.sleep(0.005)
        frame_on(6, after)
        conn.shutdown_write()
        self.assertEqual(modem.wait(), 0, f"stderr: {modem.stderr_lines()}")
        self.assert_lines(modem, PEER_CLOSED)
        lines = modem.stderr_lines()
        self.assertEqual([l for l in lines if l.endswith(" ended")],
                         ["quillmar-modem: audio source 4 ended",
                          "quillmar-modem: audio source 5 ended"])
        self.assert_released("after the exit")


class CaptureFaults(StationTestCase):
    def test_a_sound_card_failing_mid_capture_is_rebuilt_and_decodes_again(self):
        raw = os.path.join(self.dir, "frame.raw")
        (payload,) = harness.make_recording(raw, "raw", 48000)
        # Each stream fails 300 ms after the recording's end; every new one
        # plays the recording from its start.
        fail_after_ms = os.path.getsize(raw) // 2 // 48 + 300
        self.station.alsa_config = harness.write_alsa_config(self.dir, {"cap": {
            "stream": "capture", "rates": [48000], "capture_file": raw,
            "fail_after_ms": fail_after_ms}})
        modem, conn = self.start_station_modem()
        conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
            device_id=1, source_type="soundcard", device_name="cap", sample_rate=48000,
            channels=1)))
        conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(channel=0, device_id=1)))
        conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))
        first = conn.wait_for(lambda m: m.HasField("received_frame"))
        self.assertIsNotNone(first, modem.stderr_lines())
        self.assertTrue(modem.wait_for_stderr(lambda l: l == "cpal input stream failed, rebuilding"))
        rebuilt = len(conn.messages())
        again = conn.wait_for(lambda m: m.HasField("received_frame"), after=rebuilt)
        self.assertIsNotNone(again, f"no frame after the rebuild: {modem.stderr_lines()}")
        self.assertEqual([first[1].received_frame.data, again[1].received_frame.data],
                         [payload, payload])
        conn.shutdown_write()
        self.assertEqual(modem.wait(), 0, f"stderr: {modem.stderr_lines()}")
        lines = modem.stderr_lines()
        self.assertEqual(lines[:len(self.lines)], self.lines)
        self.assertEqual([l for l in lines if not MODEM_LINE.fullmatch(l)], [])
        # The capture stream, let go at the end, may still fail once more.
        self.assertIn(PEER_CLOSED, lines)
        after = lines[lines.index(PEER_CLOSED) + 1:]
        self.assertEqual([l for l in after if not l.startswith("cpal input stream")], [], lines)
        self.assert_released("after the exit")


class SignalFaults(StationTestCase):
    def test_sigterm_while_blocked_writing_to_a_parent_that_stopped_reading(self):
        busy = os.path.join(self.dir, "busy.flac")
        harness.make_recording(busy, "flac", 11025, frames=BUSY_FRAMES)
        modem, conn = self.start_station_modem()
        self.key_station(modem, conn)
        conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
            device_id=4, source_type="flac_fast", device_name=busy)))
        conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
            channel=5, device_id=4, demod_ensemble="single")))
        conn.pause_reading()
        conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))
        # Wait until the modem is stuck in a write: nothing more arrives.
        unread = wait_stuck_writing(self, conn)
        self.assertIsNone(modem.proc.poll())
        modem.send_signal(signal.SIGTERM)
        self.assertEqual(modem.wait(), -signal.SIGTERM, f"stderr: {modem.stderr_lines()}")
        self.assertFalse(os.path.lexists(modem.socket_path))
        lines = modem.stderr_lines()
        self.assertEqual(lines[:len(self.lines)], self.lines)
        self.assertEqual(lines[-1], "quillmar-modem: SIGTERM received, exiting", lines)
        # The write that gave up may have been a frame's, which says so, and
        # the frames behind one cut short are refused.
        failed = ("quillmar-modem: ipc send failed: terminating",
                  "quillmar-modem: ipc send failed: an earlier frame was cut short")
        self.assertEqual([l for l in lines[len(self.lines):-1] if l not in failed], [], lines)
        # What the parent holds is whole frames, perhaps ending inside one:
        # never a frame behind a partial one, which would read as garbage.
        conn.resume_reading()
        self.assertIn(conn.wait_end(), ("eof", "eof inside a length", "eof inside a body"))
        self.assert_released("after the exit")


if __name__ == "__main__":
    harness.main()
