"""The transmit side seen from the parent: frames and test signals played on a
recording paced device and compared with a model of the transmit audio, PTT
through the real rigctld, manual keying, and the refusals that keep memory
and rates bounded."""

import os
import re
import signal
import socket
import struct
import time

import harness
import tx_model
from harness import PEER_CLOSED, pb

PAYLOAD = b"E2E test frame 00001"
SINK_OPENED = "quillmar-modem: TX sink opened for device_id=5 at 48000 Hz"


def audio(device_id, name, rate=48000, channels=1):
    return pb.IpcMessage(configure_audio=pb.ConfigureAudio(
        device_id=device_id, device_name=name, sample_rate=rate, channels=channels,
        source_type="soundcard"))


def channel(number, output_device_id=5, output_channel=0):
    return pb.IpcMessage(configure_channel=pb.ConfigureChannel(
        channel=number, output_device_id=output_device_id, output_channel=output_channel))


def ptt(number, method, device=""):
    return pb.IpcMessage(configure_ptt=pb.ConfigurePtt(channel=number, method=method,
                                                       device=device))


def frame(number, data=PAYLOAD, txdelay=0, txtail=0):
    return pb.IpcMessage(transmit_frame=pb.TransmitFrame(
        channel=number, data=data, txdelay_override_ms=txdelay, txtail_override_ms=txtail))


def tone(request_id, number, duration_ms=200, freq=1000):
    return pb.IpcMessage(transmit_test_signal=pb.TransmitTestSignal(
        request_id=request_id, channel=number, kind=1, freq_a_hz=freq, duration_ms=duration_ms))


def first_nonzero(samples):
    return next(i for i, s in enumerate(samples) if s != 0)


def find(samples, pattern):
    """The first index where `pattern` stands in `samples`, or -1."""
    haystack = struct.pack(f"<{len(samples)}h", *samples)
    needle = struct.pack(f"<{len(pattern)}h", *pattern)
    at = haystack.find(needle)
    while at >= 0 and at % 2:
        at = haystack.find(needle, at + 1)
    return at // 2 if at >= 0 else -1


def within_one(a, b):
    return len(a) == len(b) and all(abs(x - y) <= 1 for x, y in zip(a, b))


class Transmit(harness.ModemTestCase):
    def start_with(self, devices):
        """The modem over the paced devices `devices` (write_alsa_config)."""
        return self.start_connected(
            env=harness.alsa_env(harness.write_alsa_config(self.dir, devices)))

    def recording(self, name="out.raw"):
        return os.path.join(self.dir, name)

    def wait_recorded(self, record, channels, length):
        """Waits until the device has recorded `length` frames from the first
        one that is not silent, and some silence after them (the worker
        unkeys once its samples reach the device, before they are played)."""
        deadline = time.monotonic() + harness.TIMEOUT
        while time.monotonic() < deadline:
            if os.path.exists(record):
                recorded = harness.recorded_channels(record, channels)
                starts = [first_nonzero(c) for c in recorded if any(c)]
                if starts and len(recorded[0]) >= min(starts) + length + 4800:
                    return recorded
            time.sleep(0.05)
        self.fail("the transmission was never recorded")

    def close(self, modem, conn, lines):
        """Closes the parent's side; the modem ends with exactly `lines` and
        the close."""
        conn.shutdown_write()
        self.assert_end(modem, conn, stderr=list(lines) + [PEER_CLOSED])

    def test_played_samples_equal_the_model_for_each_method(self):
        model_frame = tx_model.frame_samples(PAYLOAD, 48000)
        rows = [
            # method, lead-in of the model, keying tone, (peak, RMS) dBFS of the report
            ("none", [], 0, (-6.0233, -9.0308)),
            ("vox", tx_model.ramped_tone(48000, 500, 1200), 0, (-4.4373, -8.2337)),
            ("digirig_tone", [0] * 24000, 1200, (-6.0233, -11.8516)),
        ]
        for method, lead_in, tone_hz, (peak, rms) in rows:
            with self.subTest(method):
                record = self.recording(method + ".raw")
                modem, conn = self.start_with(
                    {"txout": {"channels": [2], "record_file": record}})
                for message in (audio(5, "txout", channels=2), channel(3), ptt(3, method),
                                frame(3)):
                    conn.send(message)
                # The frame's report (idle ones read -60), then its count.
                _, level = conn.wait_for(lambda m: m.HasField("device_level_update")
                                         and m.device_level_update.peak_dbfs > -60)
                self.assertIsNotNone(conn.wait_for(
                    lambda m: m.HasField("status_update") and m.status_update.channel == 3
                    and m.status_update.tx_frames == 1))
                self.assertEqual(level.device_level_update.device_id, 5)
                self.assertAlmostEqual(level.device_level_update.peak_dbfs, peak, places=3)
                self.assertAlmostEqual(level.device_level_update.rms_dbfs, rms, places=3)
                self.assertFalse(level.device_level_update.clipping)
                left, right = self.wait_recorded(record, 2, len(lead_in) + len(model_frame))
                self.close(modem, conn, [
                    f"quillmar-modem: PTT configured for channel 3 ({method})", SINK_OPENED])
                at = find(left, model_frame)
                self.assertGreaterEqual(at, len(lead_in))
                start, end = at - len(lead_in), at + len(model_frame)
                # The ramped lead-in tone within one step (single-precision
                # sine may differ by one unit), silence around the transmission.
                self.assertTrue(within_one(left[start:at], lead_in))
                self.assertEqual(set(left[:start]) | set(left[end:]), {0})
                if tone_hz:
                    expected = tx_model.keying_tone(end - start, 48000, tone_hz)
                    self.assertTrue(within_one(right[start:end], expected))
                    self.assertEqual(set(right[:start]) | set(right[end:]), {0})
                else:
                    self.assertEqual(set(right), {0})

    def test_two_channels_on_one_stereo_output_each_play_on_their_own(self):
        record = self.recording()
        modem, conn = self.start_with({"txout": {"channels": [2], "record_file": record}})
        second = b"E2E test frame 00002"
        first_model = tx_model.frame_samples(PAYLOAD, 48000, 20, 20)
        second_model = tx_model.frame_samples(second, 48000, 20, 20)
        for message in (audio(5, "txout", channels=2), channel(3, output_channel=0),
                        channel(4, output_channel=1), ptt(3, "none"), ptt(4, "none"),
                        frame(3, txdelay=20, txtail=20)):
            conn.send(message)
        # Another output channel reopens the sink, which drops what the old
        # one has not played: the second frame goes once the first is heard.
        self.wait_recorded(record, 2, len(first_model))
        conn.send(frame(4, second, txdelay=20, txtail=20))
        deadline = time.monotonic() + harness.TIMEOUT
        while time.monotonic() < deadline:
            left, right = harness.recorded_channels(record, 2)
            if any(right) and len(right) >= first_nonzero(right) + len(second_model) + 4800:
                break
            time.sleep(0.05)
        self.close(modem, conn, [
            "quillmar-modem: PTT configured for channel 3 (none)",
            "quillmar-modem: PTT configured for channel 4 (none)",
            SINK_OPENED, SINK_OPENED])
        first_at, second_at = find(left, first_model), find(right, second_model)
        self.assertGreaterEqual(first_at, 0)
        self.assertGreater(second_at, first_at + len(first_model))
        # Each channel holds its own frame and silence besides.
        self.assertEqual(set(left[:first_at]) | set(left[first_at + len(first_model):]), {0})
        self.assertEqual(set(right[:second_at]) | set(right[second_at + len(second_model):]),
                         {0})

    def test_a_digirig_test_signal_is_keyed_by_its_tone(self):
        record = self.recording()
        modem, conn = self.start_with({"txout": {"channels": [2], "record_file": record}})
        for message in (audio(5, "txout", channels=2), channel(3), ptt(3, "digirig_tone"),
                        tone(7, 3)):
            conn.send(message)
        _, answer = conn.wait_for(lambda m: m.HasField("test_signal_result"))
        self.assertEqual(answer.test_signal_result,
                         pb.TestSignalResult(request_id=7, success=True))
        signal_model = [0] * 24000 + tx_model.ramped_tone(48000, 200, 1000)
        left, right = self.wait_recorded(record, 2, len(signal_model))
        self.close(modem, conn, ["quillmar-modem: PTT configured for channel 3 (digirig_tone)",
                                 SINK_OPENED])
        start = first_nonzero(right) - 1  # the keying tone's first value is sin 0
        end = start + len(signal_model)
        self.assertTrue(within_one(left[start:end], signal_model))
        self.assertTrue(within_one(right[start:end],
                                   tx_model.keying_tone(len(signal_model), 48000, 1200)))
        self.assertEqual(set(left[:start]) | set(left[end:]), {0})
        self.assertEqual(set(right[end:]), {0})

    def test_an_output_rate_above_the_limit_is_refused_before_anything_is_built(self):
        modem, conn = self.start_with({})
        for message in (audio(5, "txout", rate=4000000000), channel(3), frame(3), tone(8, 3)):
            conn.send(message)
        _, answer = conn.wait_for(lambda m: m.HasField("test_signal_result"))
        self.assertEqual(answer.test_signal_result, pb.TestSignalResult(
            request_id=8, error="sample rate 4000000000 Hz above the limit of 384000 Hz"))
        conn.shutdown_write()
        self.assert_end(modem, conn, stderr=[
            "quillmar-modem: TransmitFrame: build_samples failed: sample rate 4000000000 Hz "
            "above the limit of 384000 Hz", PEER_CLOSED])
        self.assertEqual(conn.payloads().count("test_signal_result"), 1)
        # No frame went out: only idle reports, and nothing counted.
        for _, m in conn.messages():
            if m.HasField("device_level_update"):
                self.assertEqual(m.device_level_update.peak_dbfs, -60)
            if m.HasField("status_update"):
                self.assertEqual(m.status_update.tx_frames, 0)

    def test_frames_flooding_a_busy_output_are_refused_and_memory_stays_bounded(self):
        modem, conn = self.start_with({"txout": {}})
        for message in (audio(5, "txout"), channel(3), ptt(3, "none")):
            conn.send(message)
        refused = re.compile(r"quillmar-modem: TransmitFrame: tx worker transmit: \d+ bytes "
                             r"already queued \(limit 134217728\)(?: \(this line stands for \d+\))?")
        # 30 s frames: 47 of them hold the limit while the first one plays.
        for _ in range(60):
            conn.send(frame(3, txdelay=30000))
        conn.send(tone(9, 3))
        _, answer = conn.wait_for(lambda m: m.HasField("test_signal_result"))
        self.assertFalse(answer.test_signal_result.success)
        self.assertRegex(answer.test_signal_result.error,
                         r"tx worker transmit: \d+ bytes already queued \(limit 134217728\)")
        with open(f"/proc/{modem.proc.pid}/status") as f:
            rss_kb = int(re.search(r"VmRSS:\s+(\d+) kB", f.read()).group(1))
        if os.environ.get("QUILLMAR_SANITIZED") != "1":
            self.assertLess(rss_kb, 600 * 1024)
        modem.send_signal(signal.SIGKILL)
        self.assertEqual(modem.wait(), -signal.SIGKILL)
        lines = modem.stderr_lines()
        self.assertEqual(lines[:2], ["quillmar-modem: PTT configured for channel 3 (none)",
                                     SINK_OPENED])
        self.assertGreater(len(lines), 2)
        self.assertTrue(all(refused.fullmatch(l) for l in lines[2:]), lines)

    def test_a_refused_transmission_is_not_counted(self):
        modem, conn = self.start_with({"txout": {}})
        for message in (audio(5, "txout"), channel(3), ptt(3, "none")):
            conn.send(message)

        def answer(request_id):
            found = conn.wait_for(lambda m: m.HasField("test_signal_result")
                                  and m.test_signal_result.request_id == request_id)
            self.assertIsNotNone(found, f"no answer to request {request_id}")
            return found[1].test_signal_result

        # Five-minute tones: the first plays, those behind it fill the queue
        # until one is refused.
        accepted = 0
        while True:
            request_id = accepted + 1
            conn.send(tone(request_id, 3, duration_ms=300000))
            if not answer(request_id).success:
                break
            accepted += 1
            self.assertLess(accepted, 100, "the queue never refused a transmission")
        # Frames meet the same full queue; a last refused tone answers after them.
        for _ in range(3):
            conn.send(frame(3))
        conn.send(tone(accepted + 2, 3, duration_ms=300000))
        self.assertFalse(answer(accepted + 2).success)
        after = len(conn.messages())
        found = conn.wait_for(lambda m: m.HasField("status_update")
                              and m.status_update.channel == 3, after=after)
        self.assertIsNotNone(found)
        self.assertEqual(found[1].status_update.tx_frames, accepted)
        modem.send_signal(signal.SIGKILL)
        self.assertEqual(modem.wait(), -signal.SIGKILL)


def rigctld_station(test):
    """A modem with channel 3 keyed through a real rigctld and played on the
    paced output "txout"; returns (rig, modem, conn) once the driver is
    configured."""
    rig = harness.Rigctld()
    test.addCleanup(rig.kill)
    modem = test.start_modem(
        env=harness.alsa_env(harness.write_alsa_config(test.dir, {"txout": {}})))
    conn = modem.connect()
    for message in (audio(5, "txout"), channel(3), ptt(3, "rigctld", rig.address())):
        conn.send(message)
    test.assertTrue(modem.wait_for_stderr(
        lambda l: l == "quillmar-modem: PTT configured for channel 3 (rigctld)"))
    return rig, modem, conn


class RigctldPtt(harness.ModemTestCase):
    def test_a_frame_and_manual_keying_key_the_rig(self):
        rig, modem, conn = rigctld_station(self)
        self.assertEqual(rig.ptt(), "0")

        conn.send(frame(3, txdelay=1500))  # about two seconds on the air
        self.assertTrue(rig.wait_ptt("1"), "the rig was never keyed")
        self.assertTrue(rig.wait_ptt("0"), "the rig stayed keyed after the frame")

        conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=3, keyed=True)))
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l == "quillmar-modem: ManualKey channel=3 keyed=true: ok"))
        self.assertEqual(rig.ptt(), "1")
        conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=3, keyed=False)))
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l == "quillmar-modem: ManualKey channel=3 keyed=false: ok"))
        self.assertEqual(rig.ptt(), "0")

        # Keyed by hand when the parent goes: the teardown releases the rig.
        conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=3, keyed=True)))
        self.assertTrue(rig.wait_ptt("1"))
        # The key's own line may come after the rig already reads keyed.
        keyed = "quillmar-modem: ManualKey channel=3 keyed=true: ok"
        self.assertTrue(modem.wait_for_stderr(lambda _: modem.stderr_lines().count(keyed) == 2))
        conn.shutdown_write()
        self.assert_end(modem, conn, stderr=[
            "quillmar-modem: PTT configured for channel 3 (rigctld)", SINK_OPENED,
            "quillmar-modem: ManualKey channel=3 keyed=true: ok",
            "quillmar-modem: ManualKey channel=3 keyed=false: ok",
            "quillmar-modem: ManualKey channel=3 keyed=true: ok", PEER_CLOSED])
        self.assertEqual(rig.ptt(), "0")


class DriverBuilds(harness.ModemTestCase):
    """PTT drivers are built on the transmit worker: a daemon that never
    answers holds neither the main loop nor the keying of another channel,
    and settings sent again during a frame take effect after it."""

    FRAMES = 30
    BUILD_FAILED = re.compile(
        r"quillmar-modem: ConfigurePtt: build driver for channel 1 \(rigctld\): read: .*")
    NO_DRIVER = "quillmar-modem: TransmitFrame: no PTT driver registered for channel 1"

    def capture_config(self, capture_file):
        """A paced capture device "quillmar_cap" playing `capture_file` and
        the paced output "txout"."""
        return harness.alsa_env(harness.write_alsa_config(
            self.dir, {"quillmar_cap": {"capture_file": capture_file}, "txout": {}}))

    def test_a_silent_daemon_holds_neither_the_receive_road_nor_another_channel(self):
        raw = os.path.join(self.dir, "frames.raw")
        payloads = harness.make_recording(raw, "raw", 48000, frames=self.FRAMES)
        hidraw = os.path.join(self.dir, "hidraw")
        open(hidraw, "wb").close()
        # Accepts connections (in its backlog) and never answers.
        silent = socket.socket()
        self.addCleanup(silent.close)
        silent.bind(("127.0.0.1", 0))
        silent.listen(64)
        modem = self.start_modem(env=self.capture_config(raw))
        conn = modem.connect()
        conn.send(pb.IpcMessage(configure_audio=pb.ConfigureAudio(
            device_id=1, device_name="quillmar_cap", source_type="soundcard", sample_rate=48000,
            channels=1)))
        conn.send(audio(5, "txout"))
        # One demodulator a channel keeps a sanitized build well ahead of the
        # paced card, so a lost frame can only be the main loop held.
        for number in (0, 1):
            conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(
                channel=number, device_id=1, output_device_id=5, demod_ensemble="single")))
        conn.send(pb.IpcMessage(configure_ptt=pb.ConfigurePtt(
            channel=0, method="cm108", device=hidraw, gpio_pin=3)))
        conn.send(pb.IpcMessage(start_audio=pb.StartAudio()))
        self.assertIsNotNone(conn.wait_for(lambda m: m.HasField("device_level_update")))
        conn.send(ptt(1, "rigctld", "127.0.0.1:%d" % silent.getsockname()[1]))
        for _ in range(5):
            conn.send(frame(1))
        self.assertTrue(modem.wait_for_stderr(
            lambda _: modem.stderr_lines().count(self.NO_DRIVER) == 5, timeout=60))

        # The worker is free again: a manual key on channel 0 is served at once.
        sent = time.monotonic()
        conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=0, keyed=True)))
        keyed = bytes([0, 0, 4, 4, 0])
        while not harness.cm108_reports(hidraw)[-1:] == [keyed]:
            self.assertLess(time.monotonic() - sent, harness.TIMEOUT, "never keyed")
            time.sleep(0.005)
        keyed_after = time.monotonic() - sent
        conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=0, keyed=False)))
        self.assertTrue(modem.wait_for_stderr(
            lambda l: l == "quillmar-modem: ManualKey channel=0 keyed=false: ok"))
        self.assertEqual(harness.cm108_reports(hidraw)[-1], bytes([0, 0, 0, 4, 0]))

        deadline = time.monotonic() + 60
        while len(self.frames_on(conn, 0)) < self.FRAMES and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.frames_on(conn, 0), payloads)
        levels = [t for t, m in conn.messages()
                  if m.HasField("device_level_update") and m.device_level_update.device_id == 1]
        gaps = [b - a for a, b in zip(levels, levels[1:])]
        # The reports come every 200 ms; a build on the main thread would
        # hold them for the 2 s probe timeout. The bounds are loose for a
        # loaded machine.
        self.assertLess(max(gaps), 1.0, f"longest gap between level reports {max(gaps):.3f} s")
        self.assertLess(keyed_after, 1.0, f"the manual key took {keyed_after:.3f} s")

        conn.send(pb.IpcMessage(shutdown=pb.Shutdown()))
        manual = "quillmar-modem: ManualKey channel=0 keyed={}: ok"
        self.assert_end(modem, conn, stderr=[
            "quillmar-modem: PTT configured for channel 0 (cm108)", self.BUILD_FAILED,
            *[self.BUILD_FAILED, self.NO_DRIVER] * 5, manual.format("true"),
            manual.format("false")])

    def test_settings_sent_again_during_a_frame_take_effect_after_it(self):
        rig, modem, conn = rigctld_station(self)
        configured = "quillmar-modem: PTT configured for channel 3 (rigctld)"

        conn.send(frame(3, txdelay=3000))  # about three seconds on the air
        self.assertTrue(rig.wait_ptt("1"), "the rig was never keyed")
        keyed_at = time.monotonic()
        conn.send(ptt(3, "rigctld", rig.address()))
        # The rig stays keyed to the frame's end; the new driver is built
        # only after the unkey.
        while rig.ptt() == "1":
            self.assertLess(time.monotonic() - keyed_at, harness.TIMEOUT, "never unkeyed")
            time.sleep(0.02)
        keyed_for = time.monotonic() - keyed_at
        self.assertGreater(keyed_for, 2.0, "the new settings cut the frame short")
        self.assertTrue(modem.wait_for_stderr(
            lambda _: modem.stderr_lines().count(configured) == 2))

        conn.send(frame(3))  # the new driver serves the next frame
        self.assertTrue(rig.wait_ptt("1"), "the new driver never keyed")
        self.assertTrue(rig.wait_ptt("0"), "the new driver never unkeyed")
        conn.shutdown_write()
        self.assert_end(modem, conn, stderr=[configured, SINK_OPENED, configured, PEER_CLOSED])
        self.assertEqual(rig.ptt(), "0")

    @staticmethod
    def frames_on(conn, number):
        """The distinct payloads received on channel `number`, in order."""
        return list(dict.fromkeys(
            m.received_frame.data for _, m in conn.messages()
            if m.HasField("received_frame") and m.received_frame.channel == number))


if __name__ == "__main__":
    harness.main()
