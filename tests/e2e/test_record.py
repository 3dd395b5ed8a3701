"""The record tool ("--record") on the paced test sound device, seen as a
user sees it: a recording stopped by a termination signal or a crash signal,
a device that fails while it records, an out path that names an existing
FLAC recording or something that cannot be finished as a WAV file, and a file
that cannot be written. Whatever ends a recording, what was captured stays in
a readable WAV file."""

import errno
import os
import resource
import signal
import socket
import struct
import subprocess
import time
import wave

import harness

RATE = 48000
# The device's capture file: a ramp of 16-bit samples counting up from 0.
RAMP_SECONDS = 10


def ramp(count):
    """The first `count` samples of the ramp."""
    return [((i + 0x8000) % 0x10000) - 0x8000 for i in range(count)]


def write_ramp(directory):
    path = os.path.join(directory, "ramp.raw")
    with open(path, "wb") as f:
        f.write(struct.pack(f"<{RAMP_SECONDS * RATE}h", *ramp(RAMP_SECONDS * RATE)))
    return path


def read_wav(path):
    """(rate, samples) of a mono 16-bit WAV file, after checking that its
    size fields describe the whole file."""
    with open(path, "rb") as f:
        data = f.read()
    riff, data_bytes = struct.unpack_from("<I", data, 4)[0], struct.unpack_from("<I", data, 40)[0]
    assert (riff, data_bytes) == (len(data) - 8, len(data) - 44), (riff, data_bytes, len(data))
    with wave.open(path, "rb") as w:
        assert (w.getnchannels(), w.getsampwidth()) == (1, 2)
        count = w.getnframes()
        return w.getframerate(), list(struct.unpack(f"<{count}h", w.readframes(count)))


def header_sizes(path):
    """The file's length and the RIFF and data sizes its header says."""
    with open(path, "rb") as f:
        data = f.read()
    return len(data), struct.unpack_from("<I", data, 4)[0], struct.unpack_from("<I", data, 40)[0]


def no_core_file():
    """For a child that ends by a crash signal: no core file is left behind."""
    resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))


def recorded_line(count, path):
    return f"recorded {count} samples ({count / RATE:.1f}s @ {RATE} Hz) -> {path}"


def wait_for_a_second_and_a_half(case, proc, out):
    """Waits until a second and a half of the recording is in `out`, while
    the recorder runs."""
    deadline = time.monotonic() + harness.TIMEOUT
    while not os.path.exists(out) or os.path.getsize(out) < 44 + 2 * RATE * 3 // 2:
        case.assertIsNone(proc.poll(), "the recording ended by itself")
        case.assertLess(time.monotonic(), deadline, "nothing was recorded")
        time.sleep(0.02)


class RecordTool(harness.ModemTestCase):
    def start_record(self, case, device_keys, seconds, out, **popen):
        """Starts the tool on the paced device "cap" with `device_keys`."""
        keys = {"stream": "capture", "rates": [RATE], "capture_file": write_ramp(case.dir)}
        keys.update(device_keys)
        env = harness.alsa_env(harness.write_alsa_config(case.dir, {"cap": keys}))
        proc = subprocess.Popen(
            [harness.MODEM, "--record", "cap", "--seconds", str(seconds), "--out", out],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
            **popen)
        case.addCleanup(proc.kill)
        return proc

    def test_a_termination_signal_ends_the_recording_with_what_was_captured(self):
        def row(case, row):
            name, number = row
            out = os.path.join(case.dir, "take.wav")
            proc = self.start_record(case, {}, RAMP_SECONDS, out)
            # A second and a half is in the file before the signal.
            wait_for_a_second_and_a_half(case, proc, out)
            proc.send_signal(number)
            stdout, stderr = proc.communicate(timeout=harness.TIMEOUT)
            case.assertEqual(proc.returncode, -number, stderr)
            case.assertEqual(stdout, b"")
            rate, samples = read_wav(out)
            case.assertEqual(rate, RATE)
            # What was captured up to the signal, in order, and no more.
            case.assertGreaterEqual(len(samples), RATE * 3 // 2)
            case.assertLess(len(samples), RAMP_SECONDS * RATE)
            case.assertEqual(samples, ramp(len(samples)))
            case.assertEqual(stderr.decode().splitlines(), [recorded_line(len(samples), out)])

        # With 32, a number below SIGRTMIN that the C library reserves and
        # leaves without a handler of its own (33 is its own once the capture
        # thread has started).
        harness.rows_in_parallel(self, [("SIGINT", signal.SIGINT), ("SIGTERM", signal.SIGTERM),
                                        ("signal 32", 32)], row)

    def test_a_crash_signal_leaves_the_header_completed_for_the_samples_written(self):
        def row(case, row):
            name, number = row
            out = os.path.join(case.dir, "take.wav")
            proc = self.start_record(case, {}, RAMP_SECONDS, out, preexec_fn=no_core_file)
            wait_for_a_second_and_a_half(case, proc, out)
            proc.send_signal(number)
            stdout, stderr = proc.communicate(timeout=harness.TIMEOUT)
            case.assertEqual(proc.returncode, -number, stderr)
            case.assertEqual((stdout, stderr), (b"", b""))
            length, riff, data = header_sizes(out)
            # Every sample written is in the header. A write the crash met on
            # its way (one block at most, another thread's) may have landed
            # after the header was completed.
            case.assertEqual(riff, data + 36)
            case.assertEqual(data % 2, 0)
            case.assertLessEqual(44 + data, length)
            case.assertGreaterEqual(44 + data, length - 8192)
            case.assertGreaterEqual(data, RATE * 3)
            with wave.open(out, "rb") as w:
                count = w.getnframes()
                case.assertEqual(count, data // 2)
                samples = list(struct.unpack(f"<{count}h", w.readframes(count)))
            case.assertEqual(samples, ramp(count))
            return name, count

        rows = [("SIGABRT", signal.SIGABRT), ("SIGSEGV", signal.SIGSEGV)]
        for result in harness.rows_in_parallel(self, rows, row):
            if result is not None:
                print(f"\n{result[0]} mid-recording: the header says {result[1]} samples",
                      flush=True)

    def test_a_device_failing_while_it_records_leaves_the_file_and_the_gaps(self):
        out = os.path.join(self.dir, "take.wav")
        # Every stream fails 500 ms after it starts, and is rebuilt after a
        # back-off of 100 ms, 250 ms, 500 ms...; each new one plays the ramp
        # from its start.
        proc = self.start_record(self, {"fail_after_ms": 500}, 3, out)
        stdout, stderr = proc.communicate(timeout=harness.TIMEOUT)
        self.assertEqual(proc.returncode, 1, stderr)
        self.assertEqual(stdout, b"")
        rate, samples = read_wav(out)
        self.assertEqual(rate, RATE)
        wanted = 3 * RATE
        self.assertLess(len(samples), wanted)
        # The first stream's half second, as captured.
        self.assertEqual(samples[:RATE // 4], ramp(RATE // 4))
        lines = stderr.decode().splitlines()
        self.assertIn("cpal input stream failed, rebuilding", lines)
        self.assertEqual([l for l in lines if not l.startswith("cpal input stream")], [
            recorded_line(len(samples), out),
            f"record: gaps of {(wanted - len(samples)) / RATE:.1f}s in all: "
            f"{len(samples)} of {wanted} samples recorded"], lines)

    def test_an_existing_flac_recording_named_as_the_output_is_refused_untouched(self):
        for name in ("take.flac", "take.FLAC"):
            with self.subTest(name):
                out = os.path.join(self.dir, name)
                harness.make_recording(out, "flac", RATE)
                with open(out, "rb") as f:
                    before = f.read()
                # The device does not exist: the refusal comes before it is
                # looked for.
                run = subprocess.run(
                    [harness.MODEM, "--record", "nosuch", "--seconds", "1", "--out", out],
                    stdin=subprocess.DEVNULL, capture_output=True, timeout=harness.TIMEOUT)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertEqual(run.stdout, b"")
                self.assertEqual(run.stderr.decode().splitlines(), [
                    f"record: not overwriting {out}: the tools read a file so named as FLAC, "
                    "and the recording is WAV"])
                with open(out, "rb") as f:
                    self.assertEqual(f.read(), before)

    def test_an_output_that_cannot_be_finished_as_a_wav_file_is_refused_before_the_device_opens(
            self):
        fifo = os.path.join(self.dir, "take.fifo")
        os.mkfifo(fifo)
        socket_path = os.path.join(self.dir, "take.sock")
        listening = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listening.close)
        listening.bind(socket_path)
        listening.listen(1)
        # The device's first open fails and leaves this file: an open shows.
        opened = os.path.join(self.dir, "opened")
        for name, out in (("a FIFO nobody reads", fifo), ("a listening socket", socket_path),
                          ("a device other than /dev/null", "/dev/full")):
            with self.subTest(name):
                started = time.monotonic()
                proc = self.start_record(self, {"fail_first_open": opened}, 1, out)
                stdout, stderr = proc.communicate(timeout=harness.TIMEOUT)
                print(f"\n{name}: refused after {time.monotonic() - started:.3f} s", flush=True)
                self.assertEqual(proc.returncode, 1, stderr)
                self.assertEqual(stdout, b"")
                self.assertEqual(stderr.decode().splitlines(), [
                    f"record: not recording into {out}: not a regular file, and a WAV file's "
                    "header is completed in place at the end"])
                self.assertFalse(os.path.exists(opened), "the device was opened")
        # /dev/null takes a recording and keeps nothing.
        proc = self.start_record(self, {}, 1, "/dev/null")
        stdout, stderr = proc.communicate(timeout=harness.TIMEOUT)
        self.assertEqual(proc.returncode, 0, stderr)
        lines = stderr.decode().splitlines()
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"recorded \d+ samples \(1\.0s @ 48000 Hz\) -> /dev/null")

    def test_a_write_that_fails_ends_with_the_file_whole_and_the_line_saying_what_it_holds(self):
        out = os.path.join(self.dir, "take.wav")
        limit = 64 * 1024

        def file_size_limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

        # The write past the limit fails with EFBIG instead of the signal
        # ending the process.
        proc = self.start_record(self, {}, 3, out, preexec_fn=file_size_limit)
        stdout, stderr = proc.communicate(timeout=harness.TIMEOUT)
        self.assertEqual(proc.returncode, 1, stderr)
        self.assertEqual(stdout, b"")
        rate, samples = read_wav(out)
        self.assertEqual(rate, RATE)
        self.assertEqual(len(samples), (limit - 44) // 2)
        self.assertEqual(samples, ramp(len(samples)))
        lines = stderr.decode(errors="replace").splitlines()
        self.assertEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], recorded_line(len(samples), out))
        self.assertTrue(lines[1].startswith("record: "), lines)
        self.assertIn(os.strerror(errno.EFBIG), lines[1])


if __name__ == "__main__":
    harness.main()
