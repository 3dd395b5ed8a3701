"""The rig-control daemons' watch over long spans: one daemon however it is
named (a dual-stack stand-in with localhost resolving to IPv6 first), a
late key long after the link came back, and daemons given back once idle.
The rows take tens of seconds each and run side by side."""

import ctypes
import os
import selectors
import socket
import subprocess
import threading
import time

import harness
import tx_model
from harness import pb

KEY_HELD_S = 36.0  # past the keepalive's 30 s and the check window's 30 s
LATE_AFTER_S = 40.0  # past the check window
CORRECTED_WITHIN_S = 3.0  # the watch reads every second; the margin is for a loaded machine
DAEMONS = 65  # more than the crash table's slots once were

# Debian's stock hosts file: localhost on both families, IPv6 sorted first.
STOCK_HOSTS = """127.0.0.1\tlocalhost
127.0.1.1\tquillmar-test

::1     localhost ip6-localhost ip6-loopback
ff02::1 ip6-allnodes
ff02::2 ip6-allrouters
"""

CLONE_NEWNS = 0x00020000
MS_BIND = 4096
MS_REC = 16384
MS_PRIVATE = 1 << 18


def stock_hosts(directory):
    """A function for preexec_fn that puts the child in a mount namespace of
    its own where /etc/hosts is Debian's stock file."""
    path = os.path.join(directory, "hosts")
    with open(path, "w") as f:
        f.write(STOCK_HOSTS)
    libc = ctypes.CDLL(None, use_errno=True)

    def enter():
        if libc.unshare(CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        if libc.mount(b"none", b"/", None, MS_REC | MS_PRIVATE, None) != 0:
            raise OSError(ctypes.get_errno(), "mount private")
        if libc.mount(path.encode(), b"/etc/hosts", None, MS_BIND, None) != 0:
            raise OSError(ctypes.get_errno(), "bind hosts")

    return enter


class StandInDaemons:
    """Stand-in rig-control daemons, one PTT state each, every one listening
    on the addresses given for it with one port; all served by one thread.
    Each records its commands with their monotonic time."""

    def __init__(self, count, hosts=("127.0.0.1",)):
        self.keyed = [False] * count
        self.commands = [[] for _ in range(count)]
        self.ports = []
        self._selector = selectors.DefaultSelector()
        self._lock = threading.Lock()
        for index in range(count):
            self.ports.append(self._listen(index, hosts))
        self._stop_r, self._stop_w = os.pipe()
        self._selector.register(self._stop_r, selectors.EVENT_READ, None)
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _listen(self, index, hosts):
        for _ in range(50):
            port = harness.free_port()
            listeners = []
            try:
                for host in hosts:
                    family = socket.AF_INET6 if ":" in host else socket.AF_INET
                    s = socket.socket(family, socket.SOCK_STREAM)
                    listeners.append(s)
                    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    if family == socket.AF_INET6:
                        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
                    s.bind((host, port))
                    s.listen(16)
            except OSError:
                for s in listeners:
                    s.close()
                continue
            for s in listeners:
                s.setblocking(False)
                self._selector.register(s, selectors.EVENT_READ, ("listen", index))
            return port
        raise RuntimeError("no free port for a stand-in daemon")

    def _run(self):
        buffers = {}
        while True:
            for key, _ in self._selector.select():
                if key.data is None:
                    return
                kind, index = key.data
                if kind == "listen":
                    try:
                        conn, _ = key.fileobj.accept()
                    except OSError:
                        continue
                    buffers[conn] = b""
                    self._selector.register(conn, selectors.EVENT_READ, ("conn", index))
                    continue
                conn = key.fileobj
                try:
                    data = conn.recv(4096)
                except OSError:
                    data = b""
                if not data:
                    self._selector.unregister(conn)
                    buffers.pop(conn, None)
                    conn.close()
                    continue
                buffers[conn] += data
                while b"\n" in buffers[conn]:
                    line, buffers[conn] = buffers[conn].split(b"\n", 1)
                    reply = self._answer(index, line.strip().decode(errors="replace"))
                    try:
                        conn.sendall(reply)
                    except OSError:
                        break

    def _answer(self, index, command):
        with self._lock:
            self.commands[index].append((time.monotonic(), command))
            if command == "t":
                return b"1\n" if self.keyed[index] else b"0\n"
            if command in ("T 1", "T 0"):
                self.keyed[index] = command == "T 1"
                return b"RPRT 0\n"
        return b"RPRT -1\n"

    def is_keyed(self, index):
        with self._lock:
            return self.keyed[index]

    def received(self, index, command):
        """The times at which `command` came to daemon `index`."""
        with self._lock:
            return [t for t, c in self.commands[index] if c == command]

    def close(self):
        os.write(self._stop_w, b"x")
        self._thread.join(harness.TIMEOUT)
        for key in list(self._selector.get_map().values()):
            if key.fileobj != self._stop_r:
                key.fileobj.close()
        os.close(self._stop_r)
        os.close(self._stop_w)


def wait_until(done, within=harness.TIMEOUT):
    """Whether `done()` holds within `within` seconds, asked again and again."""
    deadline = time.monotonic() + within
    while not done():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def thread_count(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def manual(conn, channel, keyed):
    conn.send(pb.IpcMessage(manual_ptt=pb.ManualPtt(channel=channel, keyed=keyed)))


def configure(conn, channel, method, device=""):
    conn.send(pb.IpcMessage(configure_ptt=pb.ConfigurePtt(
        channel=channel, method=method, device=device)))


def wait_line(case, modem, line, count=1):
    case.assertTrue(modem.wait_for_stderr(lambda _: modem.stderr_lines().count(line) >= count),
                    modem.stderr_lines()[-5:])


def one_daemon_named_two_ways(case):
    """A dual-stack daemon named "localhost:P" by channel 0 (reaching it over
    IPv6) and "127.0.0.1:P" by channel 1 is one daemon: channel 0's hand key
    outlives every probe, and channel 1's frame beside it neither cuts it nor
    is cut."""
    daemon = StandInDaemons(1, hosts=("127.0.0.1", "::1"))
    case.addCleanup(daemon.close)
    port = daemon.ports[0]
    enter = stock_hosts(case.dir)
    try:
        first = subprocess.run(
            ["/usr/bin/python3", "-c",
             "import socket; print(socket.getaddrinfo('localhost', 1, "
             "type=socket.SOCK_STREAM)[0][4][0])"],
            preexec_fn=enter, capture_output=True, text=True, check=True).stdout.strip()
    except (subprocess.SubprocessError, OSError) as e:
        case.skipTest(f"no private mount namespace here: {e}")
    case.assertEqual(first, "::1", "localhost resolves to IPv6 first in the namespace")

    config = harness.write_alsa_config(case.dir, {"txout": {"stream": "playback"}})
    modem, conn = case.start_connected(env=harness.alsa_env(config), preexec_fn=enter)
    for message in (
            pb.IpcMessage(configure_audio=pb.ConfigureAudio(
                device_id=5, device_name="txout", sample_rate=48000, channels=1,
                source_type="soundcard")),
            pb.IpcMessage(configure_channel=pb.ConfigureChannel(channel=1, output_device_id=5))):
        conn.send(message)
    configure(conn, 0, "rigctld", f"localhost:{port}")
    configure(conn, 1, "rigctld", f"127.0.0.1:{port}")
    wait_line(case, modem, "quillmar-modem: PTT configured for channel 1 (rigctld)")
    manual(conn, 0, True)
    wait_line(case, modem, "quillmar-modem: ManualKey channel=0 keyed=true: ok")
    keyed_at = daemon.received(0, "T 1")[-1]

    held_until = time.monotonic() + KEY_HELD_S
    while time.monotonic() < held_until:
        case.assertTrue(daemon.is_keyed(0), "the hand key was dropped")
        time.sleep(0.25)

    # About two seconds on the air beside the hand key.
    data = b"beside a hand key"
    on_air = len(tx_model.frame_samples(data, 48000, txdelay_ms=1500)) / 48000
    conn.send(pb.IpcMessage(transmit_frame=pb.TransmitFrame(
        channel=1, data=data, txdelay_override_ms=1500)))
    case.assertTrue(wait_until(lambda: len(daemon.received(0, "T 1")) >= 2))
    frame_keyed = daemon.received(0, "T 1")[-1]
    # The frame is over once the worker takes the next message.
    manual(conn, 0, True)
    wait_line(case, modem, "quillmar-modem: ManualKey channel=0 keyed=true: ok", count=2)
    case.assertGreaterEqual(time.monotonic() - frame_keyed, on_air)
    case.assertTrue(daemon.is_keyed(0), "the frame's unkey cut the hand key")
    case.assertEqual([t for t in daemon.received(0, "T 0") if t > keyed_at], [],
                     "no unkey reached the daemon while a channel held a key")

    manual(conn, 0, False)
    wait_line(case, modem, "quillmar-modem: ManualKey channel=0 keyed=false: ok")
    case.assertFalse(daemon.is_keyed(0))
    case.assertEqual([l for l in modem.stderr_lines() if "read keyed while unkeyed" in l], [])
    conn.shutdown_write()
    case.assertEqual(modem.wait(), 0)
    print(f"dual stack: hand key held {KEY_HELD_S:.0f} s, frame beside it whole", flush=True)


def late_key_long_after_the_link_came_back(case):
    """A hand key's "T 1" held in a stalled link; the driver replaced by
    "none"; the link heals and the owed unkey is settled. The held key
    reaches the daemon 40 s later, long past any window: it is corrected."""
    modem, conn = case.start_station_modem()
    rig, proxy = case.station.rigctld, case.station.proxy
    panic = "quillmar-modem: rigctld: PANIC-UNKEY"
    proxy.stall()
    manual(conn, harness.Station.RIGCTLD, True)
    configure(conn, harness.Station.RIGCTLD, "none")
    # The key's unkey and the replaced driver's release both fail.
    case.assertTrue(modem.wait_for_stderr(
        lambda _: sum(l.startswith(panic) for l in modem.stderr_lines()) >= 2))
    proxy.heal()
    case.assertTrue(rig.wait_ptt("0"))
    time.sleep(LATE_AFTER_S)
    case.assertEqual(harness.line_command(rig.port, "T 1\n"), "RPRT 0")
    late = time.monotonic()
    case.assertTrue(rig.wait_ptt("0", within=10.0), "the late key was never corrected")
    corrected = time.monotonic() - late
    print(f"late key {LATE_AFTER_S:.0f} s after the link came back: corrected in "
          f"{corrected:.2f} s", flush=True)
    case.assertLess(corrected, CORRECTED_WITHIN_S)
    corrected_line = (f"quillmar-modem: rigctld: {proxy.address()} read keyed while unkeyed; "
                      "unkeyed")
    wait_line(case, modem, corrected_line)
    case.close_station_modem(modem, conn)


def daemons_given_back(case):
    """One channel cycled through 65 daemons, keyed and unkeyed by hand on
    each, then "none": every daemon's thread and crash slot is given back, so
    each kind of line keys afterwards."""
    daemons = StandInDaemons(DAEMONS)
    case.addCleanup(daemons.close)
    modem, conn = case.start_station_modem()
    pid = modem.proc.pid
    idle_threads = thread_count(pid)
    channel = 7
    for index, port in enumerate(daemons.ports):
        configure(conn, channel, "rigctld", f"127.0.0.1:{port}")
        manual(conn, channel, True)
        manual(conn, channel, False)
        wait_line(case, modem, f"quillmar-modem: ManualKey channel={channel} keyed=false: ok",
                  count=index + 1)
        case.assertFalse(daemons.is_keyed(index))
    busiest = thread_count(pid)
    configure(conn, channel, "none")
    wait_line(case, modem, f"quillmar-modem: PTT configured for channel {channel} (none)")
    case.assertTrue(wait_until(lambda: thread_count(pid) == idle_threads),
                    f"{thread_count(pid)} threads, {idle_threads} before")
    print(f"{DAEMONS} daemons cycled: {idle_threads} threads before, {busiest} while the last "
          f"was configured, {thread_count(pid)} after", flush=True)
    case.lines = modem.stderr_lines()
    case.key_station(modem, conn)
    for number, _ in harness.Station.METHODS:
        manual(conn, number, False)
        case.lines.append(f"quillmar-modem: ManualKey channel={number} keyed=false: ok")
    case.wait_lines(modem)
    case.close_station_modem(modem, conn)


class DaemonWatch(harness.ModemTestCase):
    def test_long_spans(self):
        rows = [("one daemon named two ways", one_daemon_named_two_ways),
                ("a late key long after the link came back", late_key_long_after_the_link_came_back),
                ("daemons given back once idle", daemons_given_back)]
        harness.station_rows(self, rows, lambda case, row: row[1](case), workers=len(rows))


if __name__ == "__main__":
    harness.main()
