"""Parents that send without restraint: each flood is sent at full speed to
the process, and its peak resident size, its threads and the volume of its
standard error are sampled. Each stays within a stated bound, and Shutdown is
answered within 1 s behind it. The counts are kept small enough for a few
seconds a row; the bounds hold for any count, since every queue, table and
repeated line is bounded."""

import os
import re
import signal
import socket
import struct
import subprocess
import threading
import time

import harness
from harness import pb

SANITIZED = os.environ.get("QUILLMAR_SANITIZED") == "1"
MIB = 1024 * 1024
# Peak resident size a flood may reach: the transmit queue's 128 MiB of items
# and what the process holds anyway; AddressSanitizer's quarantine of freed
# memory and its redzones come on top under the sanitizer.
RESIDENT_BOUND = (1536 if SANITIZED else 400) * MIB
THREAD_BOUND = 16
STDERR_BOUND = 64 * 1024
# Shutdown is answered within 1 s and the process ends within 2 s on a quiet
# machine (each row prints what it took); the tests hold generous guards for a
# loaded one and a sanitized binary, far below what an end that waits for the
# queued requests or for a run deaf to its stop takes.
SHUTDOWN_BOUND = 10.0 if SANITIZED else 5.0
END_BOUND = 10.0 if SANITIZED else 5.0
LONG_TEXT = "x" * 60000
# How many of each flood a row sends: enough to pass every bound several
# times over in a few seconds (a longer manual run may raise them).
PTT_FLOOD = 4000
MANUAL_FLOOD = 1200000
FRAME_FLOOD = 3000
OPEN_FLOOD = 2000
REQUEST_FLOOD = 200000
CHANNEL_FLOOD = 2000
ANSWERED = re.compile(r"(?: \(this line stands for \d+\))?")


def status_field(pid, field):
    with open(f"/proc/{pid}/status") as f:
        return int(re.search(rf"^{field}:\s+(\d+)", f.read(), re.M).group(1))


def encoded(messages):
    return b"".join(harness.frame_bytes(m) for m in messages)


def send_repeated(conn, message, count):
    """Sends `message` `count` times, a megabyte or so at a time."""
    one = encoded([message])
    batch = max(1, (1 << 20) // len(one))
    for sent in range(0, count, batch):
        conn.send_raw(one * min(batch, count - sent))


def configure_audio(device_id, name, source_type="soundcard"):
    return pb.IpcMessage(configure_audio=pb.ConfigureAudio(
        device_id=device_id, device_name=name, sample_rate=48000, channels=1,
        source_type=source_type))


def configure_channel(number, output_device_id=5, device_id=1, profile=""):
    return pb.IpcMessage(configure_channel=pb.ConfigureChannel(
        channel=number, device_id=device_id, output_device_id=output_device_id, profile=profile))


def configure_ptt(number, method="none", device=""):
    return pb.IpcMessage(configure_ptt=pb.ConfigurePtt(channel=number, method=method,
                                                       device=device))


def transmit_frame(number, txdelay=0):
    return pb.IpcMessage(transmit_frame=pb.TransmitFrame(
        channel=number, data=b"FLOOD", txdelay_override_ms=txdelay, txtail_override_ms=1))


class Floods(harness.ModemTestCase):
    DEVICES = {"txout": {"stream": "playback"},
               "cap": {"stream": "capture", "tone_hz": 1000}}

    def start(self):
        return self.start_connected(
            env=harness.alsa_env(harness.write_alsa_config(self.dir, self.DEVICES)))

    def send_in_chunks(self, conn, data, chunk=1 << 20):
        for at in range(0, len(data), chunk):
            conn.send_raw(data[at:at + chunk])

    def answered(self, conn, request_id):
        """Waits for the test signal's answer: every message before it is served."""
        conn.send(pb.IpcMessage(transmit_test_signal=pb.TransmitTestSignal(
            request_id=request_id, channel=999, kind=1, freq_a_hz=1000, duration_ms=10)))
        self.assertIsNotNone(conn.wait_for(
            lambda m: m.HasField("test_signal_result")
            and m.test_signal_result.request_id == request_id, timeout=120))

    def sample(self, modem):
        """The running process's peak resident size (bytes) and threads."""
        pid = modem.proc.pid
        peak, threads = status_field(pid, "VmHWM") * 1024, status_field(pid, "Threads")
        volume = sum(len(line) + 1 for line in modem.stderr_lines())
        print(f"\n  sampled: peak resident {peak / MIB:.1f} MiB, {threads} threads, "
              f"standard error so far {volume} bytes", flush=True)
        return peak, threads

    def assert_bounded(self, modem, name, sampled, stderr_bound=STDERR_BOUND):
        """Checks the `sampled` peak resident size and threads, and the whole
        standard error of the ended process, against their bounds."""
        peak, threads = sampled
        volume = sum(len(line) + 1 for line in modem.stderr_lines())
        print(f"\n{name}: peak resident {peak / MIB:.1f} MiB, {threads} threads, "
              f"standard error {volume} bytes", flush=True)
        self.assertLess(peak, RESIDENT_BOUND, name)
        self.assertLessEqual(threads, THREAD_BOUND, name)
        self.assertLess(volume, stderr_bound, name)

    def assert_shutdown_answered(self, modem, conn):
        """Shutdown is answered (its final status) within SHUTDOWN_BOUND."""
        asked = time.monotonic()
        conn.send(pb.IpcMessage(shutdown=pb.Shutdown()))
        final = conn.wait_for(lambda m: m.HasField("status_update")
                              and m.status_update.shutdown_complete, after=0)
        answered = time.monotonic() - asked
        print(f"  Shutdown answered after {answered:.3f} s", flush=True)
        self.assertIsNotNone(final)
        self.assertLess(answered, SHUTDOWN_BOUND, "Shutdown answered late")
        return answered

    def behind_a_long_frame(self, conn, modem):
        """Channel 3 plays a long frame on the paced output; returns once it
        is in hand, so what follows waits in the transmit worker's queue. A
        sanitized binary reads a flood several times slower: its frame is
        longer, so that the flood is all queued before the frame ends (the
        end cuts it at once whatever its length)."""
        for message in (configure_audio(5, "txout"), configure_channel(3), configure_ptt(3)):
            conn.send(message)
        conn.send(transmit_frame(3, txdelay=120000 if SANITIZED else 20000))
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l == "quillmar-modem: TX sink opened for device_id=5 at 48000 Hz"))

    def end_cutting_the_frame(self, modem):
        """Two SIGTERMs cut the frame in hand; the process ends."""
        modem.send_signal(signal.SIGTERM)
        time.sleep(0.1)
        modem.send_signal(signal.SIGTERM)
        self.assertIn(modem.wait(), (0, -signal.SIGTERM))

    def test_transmit_queue_floods_behind_a_long_frame_stay_within_the_byte_bound(self):
        """Work is refused past the bound with its line; PTT settings, which
        release what they replace, are never refused: past the bound they
        fold into the newest settings waiting for their channel."""
        rows = [
            ("ConfigurePtt with a 60 KB device", lambda conn: send_repeated(
                conn, configure_ptt(4, "serial_rts", "/dev/" + LONG_TEXT), PTT_FLOOD), None),
            ("ManualPtt", lambda conn: send_repeated(conn, pb.IpcMessage(
                manual_ptt=pb.ManualPtt(channel=4, keyed=True)), MANUAL_FLOOD),
             "ManualPtt channel=4 keyed=true: tx worker manual_key: "),
            ("ManualPtt unkeys", self.unkeys_of_one_channel, None),
            # Answered at once past the bound, with the line the worker would write.
            ("ManualPtt unkeys of channels without PTT settings", self.unkeys_of_many_channels,
             re.compile(r"quillmar-modem: ManualKey channel=\d+ no driver registered"
                        + ANSWERED.pattern)),
            ("tiny frames to a 60 KB device name", self.tiny_frames_to_a_long_name,
             "TransmitFrame: tx worker transmit: "),
        ]
        for name, flood, refused in rows:
            with self.subTest(name):
                modem, conn = self.start()
                self.behind_a_long_frame(conn, modem)
                flood(conn)
                self.answered(conn, 1)
                sampled = self.sample(modem)
                self.assert_shutdown_answered(modem, conn)
                self.end_cutting_the_frame(modem)
                # Lines naming ever new channels are bounded by the second: a
                # sanitized binary reads the flood for longer.
                many_kinds = name.endswith("without PTT settings")
                self.assert_bounded(modem, name, sampled, STDERR_BOUND * (
                    4 if many_kinds and SANITIZED else 1))
                lines = [l for l in modem.stderr_lines() if "already queued" in l]
                if not isinstance(refused, str):
                    self.assertEqual(lines, [])
                    if refused is not None:
                        self.assertTrue(any(refused.fullmatch(l) for l in modem.stderr_lines()),
                                        modem.stderr_lines())
                    modem.close()
                    continue
                self.assertGreaterEqual(len(lines), 1, modem.stderr_lines())
                refusal = re.compile(re.escape("quillmar-modem: " + refused)
                                     + r"\d+ bytes already queued \(limit 134217728\)"
                                     + ANSWERED.pattern)
                for line in lines:
                    self.assertRegex(line, refusal)
                modem.close()

    def unkeys_of_one_channel(self, conn):
        """Hand unkeys of a channel with a driver: past the bound they fold
        into the one waiting."""
        conn.send(configure_ptt(4))
        send_repeated(conn, pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=4, keyed=False)),
                      MANUAL_FLOOD)

    def unkeys_of_many_channels(self, conn):
        """Hand unkeys of 65536 channels that never had PTT settings, over
        and over: past the bound each is answered at once with its line."""
        batch = encoded(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=10 + i, keyed=False))
                        for i in range(65536))
        for _ in range(MANUAL_FLOOD // 65536):
            conn.send_raw(batch)

    def tiny_frames_to_a_long_name(self, conn):
        for message in (configure_audio(6, LONG_TEXT), configure_channel(4, output_device_id=6),
                        configure_ptt(4)):
            conn.send(message)
        send_repeated(conn, transmit_frame(4, txdelay=1), FRAME_FLOOD)

    def test_frames_to_a_device_that_fails_to_open_say_so_once_a_second(self):
        modem, conn = self.start()
        for message in (configure_audio(6, LONG_TEXT), configure_channel(4, output_device_id=6),
                        configure_ptt(4)):
            conn.send(message)
        send_repeated(conn, transmit_frame(4, txdelay=1), OPEN_FLOOD)
        self.answered(conn, 1)
        # The worker has tried them all once its queue is empty: the lines
        # held back come at the latest when it leaves.
        self.assertTrue(modem.wait_for_stderr(lambda l: "open output device_id=6" in l))
        sampled = self.sample(modem)
        self.assert_shutdown_answered(modem, conn)
        self.assertEqual(modem.wait(), 0)
        self.assert_bounded(modem, "frames to a 60 KB device name that fails to open", sampled)
        opens = [l for l in modem.stderr_lines() if "open output device_id=6" in l]
        self.assertLessEqual(len(opens), 30)
        for line in opens:
            self.assertLess(len(line), 600, "the device name is cut in the line")
            self.assertIn("x" * 200 + "...", line)

    def test_millions_of_scans_or_listings_wait_merged_and_bounded(self):
        rows = [
            ("ScanInputLevels", lambda i: pb.IpcMessage(scan_input_levels=pb.ScanInputLevels(
                request_id=i, duration_ms=4294967295))),
            ("EnumerateAudioDevices", lambda i: pb.IpcMessage(
                enumerate_audio_devices=pb.EnumerateAudioDevices(request_id=i,
                                                                 include_output=True))),
        ]
        for name, request in rows:
            with self.subTest(name):
                modem, conn = self.start()
                self.send_in_chunks(conn, encoded(request(i) for i in range(REQUEST_FLOOD)))
                self.answered(conn, 1)
                sampled = self.sample(modem)
                asked = time.monotonic()
                self.assert_shutdown_answered(modem, conn)
                self.assertEqual(modem.wait(), 0)
                self.assertLess(time.monotonic() - asked, END_BOUND, "the end waited for a request")
                self.assert_bounded(modem, name, sampled)
                lines = modem.stderr_lines()
                self.assertTrue(any("refused: " in l for l in lines), lines)
                modem.close()

    def test_thousands_of_channels_are_refused_beyond_256(self):
        modem, conn = self.start()
        conn.send(configure_audio(1, "cap"))
        self.send_in_chunks(conn, encoded(
            configure_channel(n, profile="p" * 22000) for n in range(CHANNEL_FLOOD)))
        conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))
        self.answered(conn, 1)
        # The 256 channels run: their status comes.
        self.assertIsNotNone(conn.wait_for(
            lambda m: m.HasField("status_update") and m.status_update.channel == 255))
        self.assertFalse(any(m.HasField("status_update") and m.status_update.channel == 256
                             for _, m in conn.messages()))
        sampled = self.sample(modem)
        self.assert_shutdown_answered(modem, conn)
        self.assertEqual(modem.wait(), 0)
        # Each refused channel's line names it, in order; past the kinds
        # that may make room in one second, the rest are counted in one line
        # a second. Every refusal is told, once.
        refusal = "quillmar-modem: ConfigureChannel: channel {} refused: 256 channels " \
                  "configured (limit 256)"
        held_back = re.compile(r"quillmar-modem: (\d+) lines of more kinds than can be told "
                               r"apart held back, the last: ConfigureChannel: channel (\d+) "
                               r"refused: 256 channels configured \(limit 256\)")
        named, counted = [], 0
        for line in modem.stderr_lines():
            if line.startswith("quillmar-modem: ConfigureChannel: channel "):
                named.append(line)
            elif held := held_back.fullmatch(line):
                counted += int(held.group(1))
        channels = [int(l.split()[3]) for l in named]
        self.assertEqual(named, [refusal.format(n) for n in channels])
        self.assertEqual(channels, sorted(set(channels)))
        self.assertTrue(all(256 <= n < CHANNEL_FLOOD for n in channels), channels)
        self.assertEqual(len(named) + counted, CHANNEL_FLOOD - 256)
        self.assert_bounded(modem, f"{CHANNEL_FLOOD} channels of 22 KB", sampled,
                            STDERR_BOUND + sum(len(l) + 1 for l in named))


class ReleasesPastTheBound(harness.ModemTestCase):
    """What lowers or releases is never refused for room: a hand unkey, the
    PTT settings sent again or set to "none", and StopAudio, each sent while
    the transmit queue holds more than its bound behind a frame in hand, take
    effect once the worker reaches them. The station's lines (the real
    rigctld through a proxy, CM108 on a file, serial RTS on a pseudo-terminal)
    read released, the paced output's stream is closed."""

    # The frame in hand: long enough for the flood behind it to be read and
    # queued first (a sanitized binary reads it several times slower). The
    # row checks that the queue was still past its bound behind the releases.
    FRAME_MS = 20000 if SANITIZED else 5000
    SINK_OPENED = "quillmar-modem: TX sink opened for device_id=5 at 48000 Hz"

    def test_releases_sent_past_the_bound_take_effect_when_the_worker_reaches_them(self):
        station = harness.Station
        rows = [
            ("hand unkey", True, lambda st: [pb.IpcMessage(manual_ptt=pb.ManualPtt(
                channel=c, keyed=False)) for c, _ in station.METHODS]),
            ("PTT settings sent again", True, lambda st: st.ptt_messages()),
            ("PTT set to none", True,
             lambda st: [configure_ptt(c, "none") for c, _ in station.METHODS]),
            ("StopAudio", False, lambda st: [pb.IpcMessage(stop_audio=pb.StopAudio())]),
        ]
        harness.station_rows(self, rows, self.row, workers=2)

    @staticmethod
    def stream_open(modem, record):
        """Whether the process holds the paced output's recording open: the
        device's stream is open while it does."""
        fd_dir = f"/proc/{modem.proc.pid}/fd"
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)) == record:
                    return True
            except FileNotFoundError:
                pass
        return False

    def row(self, case, row):
        name, keyed, releases = row
        record = os.path.join(case.dir, "txout.raw")
        case.station.alsa_config = harness.write_alsa_config(
            case.dir, {"txout": {"stream": "playback", "record_file": record}})
        modem, conn = case.start_station_modem()
        if keyed:
            case.key_station(modem, conn)
        # Channel 3 plays a long frame; channel 4's frames, each counting a
        # 60 KB device name, are dropped at once by the worker (no driver),
        # so the queue drains soon after the frame.
        for message in (configure_audio(5, "txout"), configure_channel(3), configure_ptt(3),
                        configure_audio(6, LONG_TEXT), configure_channel(4, output_device_id=6)):
            conn.send(message)
        conn.send(transmit_frame(3, txdelay=self.FRAME_MS))
        case.assertTrue(modem.wait_for_stderr(lambda l: l == self.SINK_OPENED))
        send_repeated(conn, transmit_frame(4, txdelay=1), FRAME_FLOOD)
        for message in releases(case.station):
            conn.send(message)
        # A transmission sent behind them is refused: they came past the bound.
        conn.send(pb.IpcMessage(transmit_test_signal=pb.TransmitTestSignal(
            request_id=1, channel=4, kind=1, freq_a_hz=1000, duration_ms=10)))
        found = conn.wait_for(lambda m: m.HasField("test_signal_result"), timeout=120)
        case.assertIsNotNone(found)
        case.assertRegex(found[1].test_signal_result.error,
                         r"tx worker transmit: \d+ bytes already queued \(limit 134217728\)",
                         "the queue was not past its bound behind the releases")

        def state():
            return {"not released": case.station.released(),
                    "output stream open": self.stream_open(modem, record)}

        before = state()
        case.assertTrue(modem.wait_for_stderr(lambda l: "already queued" in l))
        # The worker has reached them once a hand key of channel 3 sent after
        # them is served (it is refused until the queue drains below its bound).
        served = "quillmar-modem: ManualKey channel=3 keyed=true: ok"
        deadline = time.monotonic() + self.FRAME_MS / 1000 + harness.TIMEOUT
        while not modem.wait_for_stderr(lambda l: l == served, timeout=0.5):
            case.assertLess(time.monotonic(), deadline, "the worker never drained its queue")
            conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=3, keyed=True)))
        after = state()
        print(f"\n{name}: while the frame played {before}; once the worker reached it {after}",
              flush=True)
        if keyed:
            case.assertEqual(after["not released"], [], f"{name}: {modem.stderr_lines()}")
        else:
            case.assertFalse(after["output stream open"], f"{name}: {modem.stderr_lines()}")
        conn.send(pb.IpcMessage(shutdown=pb.Shutdown()))
        case.assertEqual(modem.wait(), 0)
        case.assertEqual(case.station.released(), [])


class LongTexts(harness.ModemTestCase):
    def test_a_parents_long_texts_are_cut_to_200_bytes_in_every_line(self):
        """Device names, paths, addresses and methods of 60 KB in the lines
        of failed PTT builds and audio starts: each shown cut, "..." after
        its first 200 bytes."""
        modem, conn = self.start_connected()
        long = "y" * 60000
        for method, device in (("rigctld", long), ("rigctld", "127.0.0.1:" + long),
                               ("serial_rts", "/dev/" + long), ("cm108", "/dev/" + long),
                               ("gpio", "/dev/" + long), (long, "x")):
            conn.send(configure_ptt(1, method, device))
        conn.send(configure_audio(3, long))
        conn.send(configure_channel(1, output_device_id=3))
        conn.send(configure_audio(1, "/missing/" + long, source_type="flac"))
        conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l.startswith("quillmar-modem: start_audio failed: ")))
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l.startswith("quillmar-modem: ConfigurePtt: build driver for channel 1 (yyy")))
        conn.shutdown_write()
        self.assertEqual(modem.wait(), 0)
        lines = modem.stderr_lines()
        self.assertEqual(len([l for l in lines if re.search(r"y{100}\.\.\.", l)]), 10, lines)
        for line in lines:
            self.assertLess(len(line), 600, line[:300])


def hold_main_loop(test, conn):
    """Fills the connection with answers nobody reads until the modem is
    stuck writing one; the caller resumes reading when it likes."""
    conn.pause_reading()
    answers = encoded(pb.IpcMessage(transmit_test_signal=pb.TransmitTestSignal(
        request_id=i, channel=999, kind=1)) for i in range(40000))
    conn.send_raw(answers)
    unread = -1
    deadline = time.monotonic() + harness.TIMEOUT
    while conn.unread_bytes() != unread or unread < 1024:
        unread = conn.unread_bytes()
        time.sleep(0.2)
        test.assertLess(time.monotonic(), deadline, "the modem never got stuck writing")


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def length_delimited(number, inner):
    return varint(number << 3 | 2) + varint(len(inner)) + inner


def raw_frame(body):
    return struct.pack(">I", len(body)) + body


# What the process may add to its resident size while the main loop is held
# and a flood fills the inbound queue: the queue's bound of 256 MiB, one
# message more, the reader's frame and what the allocator keeps aside. A
# sanitized binary adds its redzones, its quarantine of freed memory and its
# shadow on top.
INBOUND_RESIDENT = (1536 if SANITIZED else 256 + 32) * MIB


class HeldInbound(harness.ModemTestCase):
    """The parent stops reading, so the main loop waits in a write and takes
    nothing from the inbound queue, then floods messages shaped to take far
    more memory than they say: thousands of unknown fields each (discarded),
    or long lists of empty records. The reader fills the queue to its bound
    and waits, the parent's writes block, and the process's resident size
    grows by no more than the bound's figure. Once the parent reads again the
    loop serves the flood and answers Shutdown."""

    # An ignored kind (ModemReady) holding 16000 unknown fields, 48 KB; an
    # ignored kind (AudioDeviceList) holding 20000 empty records, 40 KB.
    # Enough of each to pass the bound with the socket's buffers.
    ROWS = [
        ("16000 unknown fields each", raw_frame(length_delimited(
            4, b"\xa0\x06\x01" * 16000)), 6000),
        ("20000 empty device records each", raw_frame(length_delimited(
            5, length_delimited(2, b"") * 20000)), 400),
    ]

    def test_floods_shaped_to_defeat_the_count_stay_within_the_bound(self):
        for row, (name, frame, count) in enumerate(self.ROWS):
            with self.subTest(name):
                modem, conn = self.start_connected(socket_path=self.socket_path(f"{row}.sock"))
                self.addCleanup(modem.close)
                hold_main_loop(self, conn)
                pid = modem.proc.pid
                before = status_field(pid, "VmRSS") * 1024
                sent = [0]

                def flood():
                    while sent[0] < count:
                        try:
                            conn.send_raw(frame)
                        except OSError:
                            return
                        sent[0] += 1

                sender = threading.Thread(target=flood, daemon=True)
                sender.start()
                # Held: no frame more is taken for a while (a slow reader
                # pauses now and then, so only a long pause counts).
                deadline = time.monotonic() + 120
                last = -1
                while sent[0] != last:
                    last = sent[0]
                    time.sleep(3.0 if SANITIZED else 1.0)
                    self.assertLess(time.monotonic(), deadline, "the parent was never held")
                rss = status_field(pid, "VmRSS") * 1024
                peak = status_field(pid, "VmHWM") * 1024
                wire = sent[0] * len(frame)
                print(f"\n{name}: {sent[0]} of {count} sent ({wire / MIB:.0f} MiB of wire); "
                      f"resident {before / MIB:.0f} MiB before the flood, {rss / MIB:.0f} MiB "
                      f"held, peak {peak / MIB:.0f} MiB", flush=True)
                self.assertLess(sent[0], count, "the reader took the whole flood")
                self.assertLess(peak - before, INBOUND_RESIDENT, name)

                conn.resume_reading()
                sender.join(harness.TIMEOUT * 6)
                self.assertFalse(sender.is_alive(), "the rest of the flood was never read")
                asked = time.monotonic()
                conn.send(pb.IpcMessage(shutdown=pb.Shutdown()))
                final = conn.wait_for(lambda m: m.HasField("status_update")
                                      and m.status_update.shutdown_complete, after=0)
                print(f"  Shutdown answered after {time.monotonic() - asked:.3f} s", flush=True)
                self.assertIsNotNone(final)
                self.assertEqual(modem.wait(), 0)
                modem.close()


DROPPED = re.compile(r"quillmar-modem: device 1: (\d+) capture blocks dropped "
                     r"\(the main loop fell behind\)")


class HeldMainLoop(harness.ModemTestCase):
    """The parent stops reading while its answers pile up, so the main loop
    waits in a write; sources go on meanwhile. A UDP source and the sound
    card drop blocks and the loop says how many once it runs again; FLAC and
    standard input wait with their writers, and every frame still arrives."""

    HOLD = 1.5

    def start(self, **kwargs):
        config = harness.write_alsa_config(self.dir, {"cap": {"stream": "capture",
                                                             "tone_hz": 1000}})
        return self.start_connected(env=harness.alsa_env(config), **kwargs)

    def received_payloads(self, conn):
        return [m.received_frame.data for _, m in conn.messages() if m.HasField("received_frame")]

    def run_held(self, modem, conn, during_hold=lambda: None):
        conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))
        hold_main_loop(self, conn)
        during_hold()
        time.sleep(self.HOLD)
        conn.resume_reading()

    def test_a_udp_source_drops_what_finds_the_queue_full_and_the_loss_is_said(self):
        modem, conn = self.start()
        port = harness.free_udp_port()
        conn.send(configure_audio(1, f"127.0.0.1:{port}", source_type="sdr_udp"))
        conn.send(configure_channel(0, device_id=1))
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)

        def datagrams():
            for _ in range(300):
                sender.sendto(b"\0\0" * 480, ("127.0.0.1", port))
                time.sleep(0.002)

        self.run_held(modem, conn, datagrams)
        self.assertTrue(modem.wait_for_stderr(lambda l: DROPPED.fullmatch(l) is not None))
        dropped = [int(DROPPED.fullmatch(l).group(1)) for l in modem.stderr_lines()
                   if DROPPED.fullmatch(l)]
        self.assertGreater(dropped[-1], 0)
        self.assertLessEqual(dropped[-1], 300 - 64)

    def test_the_sound_card_says_its_loss_too(self):
        modem, conn = self.start()
        conn.send(configure_audio(1, "cap"))
        conn.send(configure_channel(0, device_id=1))
        self.run_held(modem, conn)
        self.assertTrue(modem.wait_for_stderr(lambda l: DROPPED.fullmatch(l) is not None))

    def test_flac_and_standard_input_wait_and_lose_no_frame(self):
        for source_type in ("flac", "stdin"):
            with self.subTest(source_type):
                path = os.path.join(self.dir, f"frames.{source_type}")
                payloads = harness.make_recording(
                    path, "flac" if source_type == "flac" else "raw", 48000, frames=6)
                if source_type == "flac":
                    modem, conn = self.start()
                    conn.send(configure_audio(1, path, source_type="flac"))
                    during = lambda: None
                else:
                    modem, conn = self.start(stdin=subprocess.PIPE)
                    conn.send(configure_audio(1, "stdin", source_type="stdin"))
                    with open(path, "rb") as f:
                        data = f.read()

                    def write_all():
                        modem.proc.stdin.write(data)
                        modem.proc.stdin.close()

                    writer = threading.Thread(target=write_all, daemon=True)
                    during = writer.start
                conn.send(configure_channel(0, device_id=1))
                self.run_held(modem, conn, during)
                self.assertTrue(modem.wait_for_stderr(
                    lambda l: l == "quillmar-modem: audio source 1 ended"))
                self.assertIsNotNone(conn.wait_for(
                    lambda m: len(set(self.received_payloads(conn))) >= len(payloads)))
                self.assertEqual(set(self.received_payloads(conn)), set(payloads))
                self.assertFalse(any(DROPPED.fullmatch(l) for l in modem.stderr_lines()))
                conn.shutdown_write()
                self.assertEqual(modem.wait(), 0)
                modem.close()


class EndWithRequestsQueued(harness.ModemTestCase):
    """The end never waits for listings: thousands queued behind a slow one
    and a hand key through the real rigctld; SIGTERM or Shutdown releases the
    rig and ends the process within 2 s."""

    def test_the_end_releases_the_rig_and_ends_within_2_s(self):
        # Capture cards whose first buffer comes after 500 ms: each listing
        # probes each of them for its full 250 ms.
        config = harness.write_alsa_config(self.dir, {
            f"slow{i}": {"stream": "capture", "min_buffer_ms": 500} for i in range(4)})
        for how in ("SIGTERM", "Shutdown"):
            with self.subTest(how):
                rig = harness.Rigctld()
                self.addCleanup(rig.kill)
                modem, conn = self.start_connected(env=harness.alsa_env(config))
                conn.send(configure_ptt(3, "rigctld", rig.address()))
                conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=3, keyed=True)))
                self.assertTrue(modem.wait_for_stderr(
                    lambda l: l == "quillmar-modem: ManualKey channel=3 keyed=true: ok"))
                self.assertTrue(rig.wait_ptt("1"))
                self.send_listings(conn)
                asked = time.monotonic()
                if how == "SIGTERM":
                    modem.send_signal(signal.SIGTERM)
                    code = modem.wait()
                    self.assertEqual(code, -signal.SIGTERM)
                else:
                    conn.send(pb.IpcMessage(shutdown=pb.Shutdown()))
                    self.assertEqual(modem.wait(), 0)
                ended_at = time.monotonic() - asked
                print(f"\n{how} with listings queued and a hand key: ended after "
                      f"{ended_at:.2f} s", flush=True)
                self.assertLess(ended_at, END_BOUND, modem.stderr_lines())
                self.assertEqual(rig.ptt(), "0")
                modem.close()
                rig.kill()

    def send_listings(self, conn):
        """20000 listings, each asking for outputs or not in turn, so two of
        them wait at a time; the rest merge or are refused."""
        conn.send_raw(encoded(pb.IpcMessage(enumerate_audio_devices=pb.EnumerateAudioDevices(
            request_id=i, include_output=bool(i % 2))) for i in range(20000)))
        time.sleep(0.3)  # the first listing is in hand


if __name__ == "__main__":
    harness.main()
