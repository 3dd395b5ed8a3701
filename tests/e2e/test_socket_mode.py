"""Socket mode of the process entry, seen from the parent: readiness, the
greeting, every end of the connection, the start-up failures and the
termination signals."""

import os
import re
import signal
import socket
import stat
import struct
import subprocess
import time

import harness
from harness import PEER_CLOSED, pb


class Connected(harness.ModemTestCase):
    def test_greeting_comes_first_with_pid_and_version(self):
        modem = self.start_modem()
        conn = modem.connect()
        first = conn.wait_for(lambda m: True)
        self.assertIsNotNone(first)
        ready = first[1]
        self.assertEqual(ready.WhichOneof("payload"), "modem_ready")
        self.assertEqual(ready.modem_ready.pid, modem.proc.pid)
        self.assertEqual(ready.modem_ready.version, harness.version_text())
        conn.shutdown_write()
        self.assert_end(modem, conn, stderr=[PEER_CLOSED])
        self.assertEqual(conn.payloads(), ["modem_ready"])

    def test_every_end_of_the_parent_ends_the_loop_with_its_line(self):
        empty_frame = harness.frame_bytes(pb.IpcMessage())
        status = harness.frame_bytes(pb.IpcMessage(status_update=pb.StatusUpdate(channel=3)))
        rows = [
            ("idle close", b"", PEER_CLOSED),
            ("close after two length bytes", b"\x00\x00", PEER_CLOSED),
            ("ignored messages, then close", empty_frame + status, PEER_CLOSED),
            ("length above the limit", struct.pack(">I", 65537),
             "quillmar-modem: ipc read error: frame too large: 65537 > 65536, exiting"),
            ("close inside a body", struct.pack(">I", 10) + b"abc",
             "quillmar-modem: ipc read error: failed to fill whole buffer, exiting"),
        ]
        for name, sent, line in rows:
            with self.subTest(name):
                modem, conn = self.start_connected(
                    self.socket_path(name.replace(" ", "-") + ".sock"))
                if sent:
                    conn.send_raw(sent)
                conn.shutdown_write()
                self.assert_end(modem, conn, stderr=[line])
                self.assertEqual(conn.payloads(), ["modem_ready"])

    def test_only_nothing_or_a_stale_socket_at_the_path_lets_the_modem_start(self):
        """What is at the path before the start: a stale socket is replaced,
        anything else is refused untouched with status 1 and a line naming
        what was found; another program's socket still serves it after."""
        def stale(path):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.bind(path)  # bound, never listening: connections are refused
            sock.close()

        def held(kind, listening):
            def make(path):
                sock = socket.socket(socket.AF_UNIX, kind)
                self.addCleanup(sock.close)
                sock.bind(path)
                if listening:
                    sock.listen(1)
                return sock
            return make

        def takes_connections(path, sock):
            probe = socket.socket(socket.AF_UNIX, sock.type)
            probe.connect(path)
            probe.close()

        def takes_datagrams(path, sock):
            with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sender:
                sender.sendto(b"still mine", path)
            self.assertEqual(sock.recv(64), b"still mine")

        def regular(path):
            with open(path, "wb") as f:
                f.write(b"a recording\x00\xff")

        def symlink(path):
            regular(path + ".target")
            os.symlink(path + ".target", path)

        not_socket = "quillmar-modem: bind: {} exists and is not a socket"
        in_use = "quillmar-modem: bind: {} is in use by another process ({})"
        rows = [
            ("nothing", lambda path: None, None, None),
            ("stale socket", stale, None, None),
            ("live socket", held(socket.SOCK_STREAM, True),
             in_use.format("{}", "a listening stream socket"), takes_connections),
            ("another program's datagram socket", held(socket.SOCK_DGRAM, False),
             in_use.format("{}", "a bound datagram socket"), takes_datagrams),
            ("a stream socket bound, not yet listening", held(socket.SOCK_STREAM, False),
             in_use.format("{}", "a bound stream socket"), None),
            ("a sequenced-packet listener", held(socket.SOCK_SEQPACKET, True),
             in_use.format("{}", "a listening sequenced-packet socket"), takes_connections),
            ("regular file", regular, not_socket, None),
            ("directory", os.mkdir, not_socket, None),
            ("symbolic link to a file", symlink, not_socket, None),
        ]
        for name, make, refusal, still_serves in rows:
            with self.subTest(name):
                path = self.socket_path(name.replace(" ", "-").replace("'", "") + ".sock")
                made = make(path)
                before = self._describe(path)
                if refusal is None:
                    modem = self.start_modem(path)
                    self.assertTrue(harness.is_socket(path))
                    conn = modem.connect()
                    conn.shutdown_write()
                    self.assert_end(modem, conn, stderr=[PEER_CLOSED])
                    continue
                modem = self.launch(path)
                self.assert_start_failure(modem, [refusal.format(path)])
                self.assertEqual(self._describe(path), before)
                if still_serves:
                    # The other process still has its path.
                    still_serves(path, made)

    def test_a_second_start_harms_no_modem_with_or_without_its_parent(self):
        """A second start on the path of a modem that waits for its parent,
        or already serves it, is refused without a connection: the first
        then serves its real parent as if nothing had happened."""
        in_use = "quillmar-modem: bind: {} is in use by another process"
        for parent_first in (False, True):
            with self.subTest("parent connected first" if parent_first else "waiting"):
                path = self.socket_path(f"second-{int(parent_first)}.sock")
                first = self.start_modem(path)
                conn = first.connect() if parent_first else None
                second = self.launch(path)
                self.assert_start_failure(second, [in_use.format(path)])
                if conn is None:
                    conn = first.connect()
                self.assertIsNotNone(conn.wait_for(lambda m: m.HasField("modem_ready")))
                conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(channel=3)))
                self.assertIsNotNone(conn.wait_for(
                    lambda m: m.HasField("status_update") and m.status_update.channel == 3))
                conn.shutdown_write()
                self.assert_end(first, conn, stderr=[PEER_CLOSED])

    @staticmethod
    def _describe(path):
        """What is at `path`: its kind, inode and, for a file, its bytes
        (followed through a link, which is described too)."""
        if not os.path.lexists(path):
            return None
        st = os.lstat(path)
        described = [stat.S_IFMT(st.st_mode), st.st_ino]
        if stat.S_ISLNK(st.st_mode):
            described.append(os.readlink(path))
            st = os.stat(path)
        if stat.S_ISREG(st.st_mode):
            with open(path, "rb") as f:
                described.append(f.read())
        return described


class StartFailures(harness.ModemTestCase):
    def test_a_path_that_cannot_be_bound_fails_before_the_readiness_byte(self):
        rows = [
            ("missing directory", os.path.join(self.dir, "missing", "modem.sock"),
             re.compile(r"quillmar-modem: bind: No such file or directory.*")),
            ("108-byte path", os.path.join(self.dir, "x" * (107 - len(self.dir))),
             "quillmar-modem: bind: socket path too long: 108 bytes, at most 107"),
        ]
        for name, path, line in rows:
            with self.subTest(name):
                if name == "108-byte path":
                    self.assertEqual(len(path.encode()), 108)
                modem = self.launch(path)
                self.assert_start_failure(modem, [line])
                self.assertFalse(os.path.lexists(path))

    def test_a_readiness_byte_that_cannot_be_written_leaves_the_file(self):
        path = self.socket_path()
        with open("/dev/full", "wb") as full:
            modem = self.launch(path, stdout=full)
        self.assert_start_failure(
            modem, [re.compile(r"quillmar-modem: bind: No space left on device.*")])
        self.assertTrue(harness.is_socket(path))


class TerminationSignals(harness.ModemTestCase):
    def test_a_signal_while_connected_ends_in_order_and_by_that_signal(self):
        for signal_number, name in [(signal.SIGTERM, "SIGTERM"), (signal.SIGINT, "SIGINT"),
                                    (signal.SIGHUP, "SIGHUP")]:
            with self.subTest(name):
                modem, conn = self.start_connected(self.socket_path(name + ".sock"))
                modem.send_signal(signal_number)
                self.assert_end(modem, conn, signal=signal_number,
                                stderr=[f"quillmar-modem: {name} received, exiting"])

    def test_a_signal_while_waiting_for_the_parent_ends_the_wait(self):
        modem = self.start_modem()
        time.sleep(0.2)  # well inside the wait for the connection
        modem.send_signal(signal.SIGTERM)
        self.assert_end(modem, signal=signal.SIGTERM,
                        stderr=["quillmar-modem: SIGTERM received, exiting"])


if __name__ == "__main__":
    harness.main()
