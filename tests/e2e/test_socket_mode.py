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
import sys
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
            sock.settimeout(harness.TIMEOUT)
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


IN_USE = "quillmar-modem: bind: {} is in use by another process"
SIGTERM_LINE = "quillmar-modem: SIGTERM received, exiting"


def make_stale(path):
    """A socket file that no process uses, as a killed server leaves it."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as sock:
        sock.bind(path)


def wait_until(case, done, what):
    """Waits for done() (a hang guard of harness.TIMEOUT)."""
    deadline = time.monotonic() + harness.TIMEOUT
    while not done():
        case.assertLess(time.monotonic(), deadline, f"never {what}")
        time.sleep(0.005)


def serves_its_parent(case, modem, name="parent", settings=True):
    """The modem greets a connection to its path as itself, answers a
    setting with its status (unless not `settings`: its next status tick is
    up to 500 ms away) and ends when the connection does."""
    conn = modem.connect()
    first = conn.wait_for(lambda m: True)
    case.assertIsNotNone(first, f"{name}: no greeting")
    case.assertEqual(first[1].modem_ready.pid, modem.proc.pid, f"{name}: another modem answered")
    if settings:
        conn.send(pb.IpcMessage(configure_channel=pb.ConfigureChannel(channel=3)))
        case.assertIsNotNone(conn.wait_for(
            lambda m: m.HasField("status_update") and m.status_update.channel == 3))
    conn.shutdown_write()
    case.assert_end(modem, conn, stderr=[PEER_CLOSED])


def race(case, path, trials, starts):
    """`trials` times: a stale socket at `path`, then `starts` modems let go
    at one instant (each held by a shell on a shared pipe until then). The
    ready ones are counted, a refused one must have said the path is in use,
    and the one that serves the path must be one of the ready. Returns the
    ready count of every trial in which more than one was ready."""
    gate = '{ read _ <&%d; } 2>/dev/null; exec "$@"'
    crowded = []
    for trial in range(trials):
        make_stale(path)
        release_r, release_w = os.pipe()
        try:
            modems = [case.launch(path, prefix=["/bin/sh", "-c", gate % release_r, "gate"],
                                  pass_fds=(release_r,)) for _ in range(starts)]
        finally:
            os.close(release_r)
        os.write(release_w, b"\n" * starts)
        os.close(release_w)
        ready = [m for m in modems if m.wait_ready(harness.TIMEOUT)]
        for modem in modems:
            if modem not in ready:
                case.assert_start_failure(modem, [IN_USE.format(path)])
        case.assertGreaterEqual(len(ready), 1, f"trial {trial}: nobody started")
        if len(ready) > 1:
            crowded.append(len(ready))
            conn = harness.Connection(path)
            greeting = conn.wait_for(lambda m: True)
            conn.close()
            case.assertIn(greeting[1].modem_ready.pid, [m.proc.pid for m in ready])
        else:
            serves_its_parent(case, ready[0], f"trial {trial}", settings=False)
        for modem in modems:
            modem.close()
    return crowded


class PathOwnership(harness.ModemTestCase):
    """One socket path has one owner: a start takes a claim on the path
    before it touches anything there, clears only a socket that no process
    uses, and its end removes only the file it bound."""

    def test_a_second_start_during_a_slow_bring_up_is_refused_and_the_first_serves(self):
        """The first modem has bound its socket and not yet listened (its
        listen() is held by a preloaded library until the test lets it go):
        a second start then is refused, and the first keeps its file and
        serves its parent."""
        path = self.socket_path()
        mark = os.path.join(self.dir, "listen-held")
        env = dict(os.environ, LD_PRELOAD=harness.HELD_LISTEN_PRELOAD,
                   QUILLMAR_HELD_LISTEN_MARK=mark)
        asan = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "verify_asan_link_order=0"
        first = self.launch(path, env=env)
        wait_until(self, lambda: os.path.exists(mark), "held between bind and listen")
        bound = os.lstat(path).st_ino
        second = self.launch(path)
        self.assert_start_failure(second, [IN_USE.format(path)])
        self.assertEqual(os.lstat(path).st_ino, bound)
        os.remove(mark)
        self.assertTrue(first.wait_ready(harness.TIMEOUT), first.stderr_lines())
        self.assertEqual(os.lstat(path).st_ino, bound)
        serves_its_parent(self, first)

    RACE_TRIALS = 60
    RACE_STARTS = 4

    def test_racing_starts_on_a_stale_path_leave_exactly_one_ready(self):
        crowded = race(self, self.socket_path("race.sock"), self.RACE_TRIALS, self.RACE_STARTS)
        print(f"  racing starts: {self.RACE_TRIALS} trials of {self.RACE_STARTS} starts, "
              f"more than one ready in {len(crowded)}", file=sys.stderr)
        self.assertEqual(crowded, [])

    def test_a_killed_modem_leaves_a_stale_socket_that_the_next_start_replaces(self):
        path = self.socket_path()
        first = self.start_modem(path)
        first.send_signal(signal.SIGKILL)
        self.assertEqual(first.wait(), -signal.SIGKILL)
        self.assertTrue(harness.is_socket(path))
        serves_its_parent(self, self.start_modem(path))

    def test_the_end_leaves_a_file_that_is_no_longer_its_own(self):
        """A waiting modem's file is removed by hand and another socket is
        bound at the path; the modem's end by SIGTERM leaves that file, and
        its owner keeps serving there. The second owner is another program,
        or a modem in a network namespace of its own (which the claim does
        not reach; skipped where one cannot be made)."""
        def other_program(path):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(sock.close)
            sock.bind(path)
            sock.listen(1)

            def still_serves():
                probe = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                probe.connect(path)
                probe.close()
            return still_serves

        def modem_in_its_own_network_namespace(path):
            second = self.start_modem(path, prefix=["unshare", "--user", "--map-root-user",
                                                    "--net"])
            return lambda: serves_its_parent(self, second, "second")

        rows = [("another program", other_program)]
        if subprocess.run(["unshare", "--user", "--map-root-user", "--net", "true"],
                          capture_output=True).returncode == 0:
            rows.append(("a modem in another network namespace",
                         modem_in_its_own_network_namespace))
        else:
            print("  no network namespace can be made here: its row is skipped", file=sys.stderr)
        for name, bind_second in rows:
            with self.subTest(name):
                path = self.socket_path(name.replace(" ", "-") + ".sock")
                first = self.start_modem(path)
                os.unlink(path)
                still_serves = bind_second(path)
                second_inode = os.lstat(path).st_ino
                first.send_signal(signal.SIGTERM)
                self.assert_end(first, signal=signal.SIGTERM, stderr=[SIGTERM_LINE],
                                socket_gone=False)
                self.assertEqual(os.lstat(path).st_ino, second_inode)
                still_serves()


class WithoutNetlink(harness.ModemTestCase):
    """The kernel's socket table cannot be read (netlink sockets refused by a
    seccomp filter, as a service sandbox restricting address families
    refuses them): a connection decides, and the refusal says why."""

    TABLE = ("the kernel's socket table cannot be read: "
             "Address family not supported by protocol (os error 97)")

    def launch_without_netlink(self, path):
        return self.launch(path, prefix=[harness.WITHOUT_NETLINK])

    def test_a_stale_socket_is_removed_and_the_modem_serves(self):
        path = self.socket_path()
        make_stale(path)
        modem = self.launch_without_netlink(path)
        # Its bind found the path free: the stale socket was removed.
        self.assertTrue(modem.wait_ready(harness.TIMEOUT), modem.stderr_lines())
        serves_its_parent(self, modem)

    def test_a_socket_in_use_is_refused_with_what_was_found(self):
        def listener(path):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.addCleanup(sock.close)
            sock.bind(path)
            sock.listen(4)
            return "a connection to it was taken"

        def datagram(path):
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.addCleanup(sock.close)
            sock.bind(path)
            return ("a connection to it failed with "
                    "Protocol wrong type for socket (os error 91)")

        rows = [("another program's listener", listener),
                ("another program's datagram socket", datagram)]
        for name, make in rows:
            with self.subTest(name):
                path = self.socket_path(name.replace(" ", "-").replace("'", "") + ".sock")
                found = make(path)
                before = os.lstat(path).st_ino
                modem = self.launch_without_netlink(path)
                self.assert_start_failure(
                    modem, [f"{IN_USE.format(path)} ({found}; {self.TABLE})"])
                self.assertEqual(os.lstat(path).st_ino, before)

    def test_a_modem_waiting_for_its_parent_is_refused_without_a_connection(self):
        path = self.socket_path()
        first = self.start_modem(path)
        second = self.launch_without_netlink(path)
        self.assert_start_failure(second, [IN_USE.format(path)])
        serves_its_parent(self, first)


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
        # SIGTERM, and the two numbers below SIGRTMIN that the C library
        # reserves and leaves without a handler of its own.
        for signal_number, name in [(signal.SIGTERM, "SIGTERM"), (32, "signal 32"),
                                    (33, "signal 33")]:
            with self.subTest(name):
                modem = self.start_modem(self.socket_path(f"{signal_number}.sock"))
                time.sleep(0.2)  # well inside the wait for the connection
                modem.send_signal(signal_number)
                self.assert_end(modem, signal=signal_number,
                                stderr=[f"quillmar-modem: {name} received, exiting"])


if __name__ == "__main__":
    harness.main()
