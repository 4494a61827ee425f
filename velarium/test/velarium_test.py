#!/usr/bin/python3
"""Velarium run as the host runs it, in a child process, checked from outside:
its exit codes and texts, the address it listens on (ss), its log, and every
message of the protocol spoken by an independent client on the Python
standard library (the framing and value-tree forms of protocol_peer.py).

Usage: velarium_test.py <velarium binary> <folder of protocol_peer.py> <marker module>"""

import base64
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

BINARY = os.path.abspath(sys.argv[1])
PEER = os.path.abspath(os.path.join(sys.argv[2], "protocol_peer.py"))
MARKER_MODULE = os.path.abspath(sys.argv[3])
sys.path.insert(0, sys.argv[2])
import protocol_peer as peer  # noqa: E402

ECHO = ('<?xml version="1.0" encoding="UTF-8"?>\r\n<PLUGIN name="Echo" descriptiveName="Echo" format="AudioUnit"'
        ' category="Effect" manufacturer="Mixloom Test" version="1.0.0" file="AudioUnit:Echo" uniqueId="0"'
        ' isInstrument="0" numInputs="2" numOutputs="2"/>')
SILENT_WAIT = 0.4  # seconds a request without a reply is given before it counts as unanswered


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def block(values):
    """A process buffer: 2 channels of 2048 samples, channel 0 then channel 1."""
    return peer.Var(peer.BINARY, peer.audio_block(2, 2048, values))


def samples(raw):
    """The sample bits of a 2 x 2048 block (its counts checked)."""
    assert struct.unpack("<II", raw[:8]) == (2, 2048) and len(raw) == 8 + 16384, "not a 2 x 2048 block"
    return struct.unpack("<4096I", raw[8:])


def bits(values):
    return struct.unpack("<4096I", struct.pack("<4096f", *values))


class Velarium:
    """The program in a child process, with its standard streams in files."""

    def __init__(self, arguments, folder, env=None):
        self.folder = folder
        self.out = open(os.path.join(folder, "stdout"), "w+")
        self.err = open(os.path.join(folder, "stderr"), "w+")
        self.process = subprocess.Popen([BINARY] + arguments, stdout=self.out, stderr=self.err,
                                        stdin=subprocess.DEVNULL, cwd=folder, env=env)

    def wait_listening(self, port):
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError("ended with %d: %s" % (self.process.returncode, self.stderr()))
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
            except OSError:
                time.sleep(0.05)
                continue
            # It writes its key just after it starts listening.
            if peer.read_key(port) is not None:
                return
            time.sleep(0.01)
        raise AssertionError("never listened on %d with its key" % port)

    def finish(self, timeout=20):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError("did not end within %d s" % timeout)

    def stop(self, sig=signal.SIGTERM):
        self.process.send_signal(sig)
        return self.finish()

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def stderr(self):
        self.err.seek(0)
        return self.err.read()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.out.close()
        self.err.close()


OWN_KEY = object()


class Lane:
    """One client connection: requests out, value trees back."""

    def __init__(self, port):
        self.port = port
        self.socket = socket.create_connection(("127.0.0.1", port), timeout=5)
        # As the lanes' own client: the proof and the next request leave at once.
        self.socket.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""
        self.introduced = False

    def offer_proof(self, lane_id, key=OWN_KEY):
        """init with a nonce and, whatever the answer, the lane's proof under
        `key` (this user's key by default); the program's answer, or None."""
        key = peer.read_key(self.port) if key is OWN_KEY else key
        nonce = peer.make_nonce()
        request = peer.init_request(lane_id, nonce)
        self.socket.sendall(peer.frame(request))
        answer = self.receive()
        host_nonce = peer.host_nonce_if_proven(answer, peer.read_key(self.port), request, nonce)
        self.socket.sendall(peer.frame(peer.lane_proof(key, nonce, host_nonce or "")))
        self.introduced = True
        return answer if host_nonce is not None else None

    def send(self, type_name, **properties):
        """The first init is the lane's side of the proof of this user's key."""
        if type_name == "init" and not self.introduced:
            assert self.offer_proof(properties["laneId"]) is not None, "the program did not prove its key"
            return None
        tree = peer.Tree(type_name, {"messageUuid": peer.text(peer.fresh_uuid())})
        for name, value in properties.items():
            if value is None:
                continue
            tree.properties[name] = value if isinstance(value, peer.Var) else (
                peer.text(value) if isinstance(value, str) else peer.double(value))
        self.socket.sendall(peer.frame(tree))
        return tree

    def receive(self, timeout=10.0):
        """The next message, or None when nothing whole came in time."""
        deadline = time.monotonic() + timeout
        while True:
            if len(self.pending) >= 8:
                magic, length = struct.unpack("<II", self.pending[:8])
                assert magic == peer.MAGIC, "frame with magic %08x" % magic
                if len(self.pending) >= 8 + length:
                    payload, self.pending = self.pending[8:8 + length], self.pending[8 + length:]
                    tree, used = peer.read_tree(payload)
                    assert tree is not None and used == length
                    return tree
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.socket.settimeout(left)
            try:
                chunk = self.socket.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.pending += chunk

    def ask(self, type_name, **properties):
        request = self.send(type_name, **properties)
        reply = self.receive()
        assert reply is not None, "no reply to " + type_name
        assert reply.type == type_name, "%s answered by %s" % (type_name, reply.type)
        assert reply.properties["messageUuid"].value == request.properties["messageUuid"].value
        return reply

    def close(self):
        self.socket.close()


def value(tree, name):
    return tree.properties[name].value


class ProgramTest(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = self.scratch.name
        self.children = []

    def tearDown(self):
        for child in self.children:
            child.close()
        self.scratch.cleanup()

    def start(self, arguments, env=None):
        child = Velarium(arguments, self.folder, env)
        self.children.append(child)
        return child

    def log_lines(self, path, pattern, timeout=5.0):
        """Lines of the log file holding `pattern`, once there is one (the writer flushes every 250 ms)."""
        deadline = time.monotonic() + timeout
        while True:
            found = []
            if os.path.exists(path):
                with open(path, encoding="utf-8", errors="replace") as log:
                    found = [line.rstrip("\r\n") for line in log if pattern in line]
            if found or time.monotonic() > deadline:
                return found
            time.sleep(0.05)

    def serve(self, env=None):
        port = free_port()
        log = os.path.join(self.folder, "velarium.log")
        child = self.start(["--port=%d" % port, "--logFile=" + log], env)
        child.wait_listening(port)
        return child, port, log


class CommandLine(ProgramTest):
    def test_exit_codes_and_their_texts(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        busy = taken.getsockname()[1]
        cases = [
            ([], 1, "--port option is mandatory\n"),
            (["--logFile=" + os.path.join(self.folder, "kept.log")], 1, "--port option is mandatory\n"),
            (["--port=%d" % busy], 2, "port %d is invalid or in use\n" % busy),
        ] + [([option], 2, 'port "%s" is invalid: give a number from 1 to 65535\n' % option[7:])
             for option in ("--port=0", "--port=65536", "--port=-5", "--port=abc", "--port=80x", "--port=99999999999",
                            "--port=", "--port= 5000")] + [
            (["--port", "5000"], 1, '--port takes its value after "=" in the same argument, as in --port=5000\n'),
            (["--port"], 1, '--port takes its value after "=" in the same argument, as in --port=<value>\n'),
            (["--port=5000", "--logFile", "x.log"], 1,
             '--logFile takes its value after "=" in the same argument, as in --logFile=x.log\n'),
            (["--port=5000", "--verbose"], 1,
             "unknown option: --verbose (the options are --port=<port> and --logFile=<path>)\n"),
            (["5000"], 1, "unknown option: 5000 (the options are --port=<port> and --logFile=<path>)\n"),
            (["--Port=5000"], 1, "unknown option: --Port=5000 (the options are --port=<port> and --logFile=<path>)\n"),
            (["--port=5000", "--port=5001"], 1, "--port is given more than once\n"),
        ]
        kept = os.path.join(self.folder, "kept.log")
        with open(kept, "w") as existing:
            existing.write("earlier run\n")
        try:
            for arguments, code, text in cases:
                with self.subTest(arguments=arguments):
                    child = self.start(arguments)
                    self.assertEqual(child.finish(), code)
                    self.assertEqual(child.stderr(), text)
                    self.assertEqual(child.stdout().splitlines()[0], " ".join(arguments))
        finally:
            taken.close()
        with open(kept) as existing:
            self.assertEqual(existing.read(), "earlier run\n")

    def test_every_quit_request_ends_with_code_zero(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                port = free_port()
                child = self.start(["--port=%d" % port])
                child.wait_listening(port)
                lane = Lane(port)
                lane.send("init", laneId="9")
                lane.ask("Ping")
                self.assertEqual(child.stop(sig), 0)
                lane.close()

    def test_a_peer_that_has_gone_never_ends_the_program(self):
        child, port, _ = self.serve()
        for _ in range(20):
            lane = Lane(port)
            lane.send("init", laneId="1")
            for _ in range(50):
                lane.send("process", buffer=block([0.5] * 4096), bpm=120.0, beatPosition=0.0)
            # Closed with unread replies: the server's writes meet a reset socket.
            lane.socket.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            lane.close()
        time.sleep(0.5)
        self.assertIsNone(child.process.poll())
        lane = Lane(port)
        lane.send("init", laneId="2")
        lane.ask("Ping")
        self.assertEqual(child.stop(), 0)

    def test_listens_on_the_loopback_address_only(self):
        child, port, _ = self.serve()
        listening = subprocess.run(["ss", "-ltnH", "sport = :%d" % port], capture_output=True, text=True,
                                   check=True).stdout.split()
        addresses = [word for word in listening if word.endswith(":%d" % port)]
        self.assertEqual(addresses, ["127.0.0.1:%d" % port])
        self.assertEqual(child.stop(), 0)

    def test_log_file_replaced_and_echoed_to_standard_output(self):
        port = free_port()
        log = os.path.join(self.folder, "x.log")
        with open(log, "w") as old:
            old.write("old line\n")
        child = self.start(["--port=%d" % port, "--logFile=" + log])
        child.wait_listening(port)
        running = self.log_lines(log, "Server is running on port %d" % port)
        self.assertEqual(len(running), 1)
        self.assertIn("[INFO ] [main] ", running[0])
        self.assertIn("[App::initialise] Server is running on port %d" % port, running[0])
        self.assertEqual(len(self.log_lines(log, "[App::initialise] Starting Server")), 1)
        self.assertEqual(len(self.log_lines(log, "removed previous log file: " + log)), 1)
        self.assertEqual(self.log_lines(log, "old line", timeout=0), [])
        self.assertEqual(child.stop(), 0)
        self.assertIn("Server is running on port %d" % port, child.stdout())

    def test_without_log_file_nothing_is_written_beside_it(self):
        port = free_port()
        child = self.start(["--port=%d" % port])
        child.wait_listening(port)
        self.assertEqual(child.stop(), 0)
        self.assertIn("Server is running on port %d" % port, child.stdout())
        self.assertEqual(sorted(os.listdir(self.folder)), ["stderr", "stdout"])


class Protocol(ProgramTest):
    def test_nothing_but_the_init_is_answered_before_the_peer_proves_the_key(self):
        child, port, log = self.serve()

        def proof_with(key):
            def run(lane):
                answered = lane.offer_proof("5", key) is not None
                try:
                    lane.send("Ping")
                except OSError:
                    pass
                return answered
            return run

        def raw(*trees):
            def run(lane):
                for tree in trees:
                    lane.socket.sendall(peer.frame(tree))
                return False
            return run

        def init_then(tree):
            def run(lane):
                request = peer.init_request("5", peer.make_nonce())
                lane.socket.sendall(peer.frame(request))
                answered = lane.receive() is not None
                lane.socket.sendall(peer.frame(tree))
                lane.socket.sendall(peer.frame(peer.Tree("Ping", {"messageUuid": peer.text(peer.fresh_uuid())})))
                return answered
            return run

        ping = peer.Tree("Ping", {"messageUuid": peer.text(peer.fresh_uuid())})
        latency = peer.Tree("getLatency", {"messageUuid": peer.text(peer.fresh_uuid())})
        cases = [("Ping first", raw(ping), False),
                 ("init without a nonce", raw(peer.Tree("init", {"messageUuid": peer.text(peer.fresh_uuid()),
                                                                 "laneId": peer.text("5")}), ping), False),
                 ("a nonce cut short", raw(peer.init_request("5", peer.make_nonce()[:-1]), ping), False),
                 ("a proof under a wrong key", proof_with("0" * 64), True),
                 ("a proof under the key in upper case", proof_with(peer.read_key(port).upper()), True),
                 ("a request in place of the proof", init_then(latency), True),
                 ("the key itself in place of the proof",
                  init_then(peer.Tree("laneProof", {"messageUuid": peer.text(peer.fresh_uuid()),
                                                    "laneProof": peer.text(peer.read_key(port))})), True)]
        for what, run, answered in cases:
            with self.subTest(what):
                lane = Lane(port)
                try:
                    got = run(lane)
                except OSError:
                    got = False
                # The init's answer is the only one a peer gets before its proof.
                self.assertEqual(got, answered)
                self.assertIsNone(lane.receive(SILENT_WAIT))
                self.assertEqual(lane.socket.recv(1), b"", "the connection stays open")
                lane.close()
        self.assertEqual(len(self.log_lines(log, "Refusing a connection that did not open with init and the host key")),
                         len(cases))
        self.assertEqual(self.log_lines(log, "pluginGroup is not yet initialized", timeout=0), [])
        lane = Lane(port)
        lane.send("init", laneId="5")
        ping = lane.ask("Ping")
        for stamp in ("serverTime", "serverTimeMsHires", "serverProcessTimeHires"):
            self.assertIn(stamp, ping.properties)
        self.assertEqual(value(lane.ask("getLatency"), "latency"), 0)
        self.assertEqual(child.stop(), 0)

    def test_every_message_type_on_the_lanes_group(self):
        child, port, log = self.serve()
        lane = Lane(port)
        lane.send("init", laneId="3")

        loaded = lane.ask("loadPlugin", pluginDescription=ECHO)
        self.assertEqual(value(loaded, "errorMessage"), "")
        echo = value(loaded, "pluginId")
        self.assertTrue(peer.is_dashed_uuid(echo), echo)
        self.assertIn('name="Echo"', value(loaded, "pluginDescription"))
        self.assertEqual(loaded.properties["parameterLayout"].kind, peer.BINARY)
        refused = lane.ask("loadPlugin", pluginDescription=ECHO)
        self.assertEqual(value(refused, "errorMessage"), "Plugin with same name is already loaded")
        self.assertNotIn("parameterLayout", refused.properties)
        self.assertEqual(value(lane.ask("loadPlugin"), "errorMessage"), "Missing plugin description argument")

        enabled = lane.ask("setPluginProcessingEnabled", pluginId=echo, enabled=peer.Var(peer.TRUE, True))
        self.assertEqual((value(enabled, "errorMessage"), value(enabled, "pluginId")), ("", echo))
        lane.send("setParameter", pluginId=echo, parameterId="gain", value=0.25)
        self.assertEqual(value(lane.ask("getParameterValue", pluginId=echo, parameterId="gain"), "value"), 0.25)
        self.assertEqual(value(lane.ask("getParameterValueAsText", pluginId=echo, parameterId="gain"), "value"),
                         "0.50 x")
        self.assertEqual(value(lane.ask("getLatency"), "latency"), 0)

        # The stand-in doubles its normalised gain: 0.25 halves the block, exactly in float32.
        incoming = [((i % 97) - 48) / 64.0 for i in range(4096)]
        processed = lane.ask("process", buffer=block(incoming), bpm=120.0,
                             timeInSamples=peer.Var(peer.INT64, 44100), beatPosition=2.0)
        self.assertEqual(samples(value(processed, "buffer")), bits([x * 0.5 for x in incoming]))
        self.assertEqual((value(processed, "bpm"), value(processed, "beatPosition")), (120.0, 2.0))
        refused = lane.ask("process", buffer=peer.Var(peer.BINARY, b""))
        self.assertNotIn("buffer", refused.properties)
        self.assertEqual(value(refused, "errorMessage"), "Process block refused: 0 bytes, too few for the counts")

        state = lane.ask("getState", pluginId=echo)
        self.assertEqual(value(state, "errorMessage"), "")
        memory = value(state, "memoryBlock")
        self.assertEqual(struct.unpack("<f", base64.b64decode(memory)), (0.25,))
        lane.send("setParameter", pluginId=echo, parameterId="gain", value=1.0)
        restored = lane.ask("setState", pluginId=echo, memoryBlock=memory)
        self.assertEqual(value(restored, "errorMessage"), "")
        self.assertEqual(value(lane.ask("getParameterValue", pluginId=echo, parameterId="gain"), "value"), 0.25)
        unknown = lane.ask("getState", pluginId="00000000-0000-0000-0000-00000000abcd")
        self.assertNotEqual(value(unknown, "errorMessage"), "")
        self.assertEqual(value(unknown, "memoryBlock"), "")

        cpu = lane.ask("getProcessCpuPerformancePerPlugin")
        self.assertEqual([child.type for child in cpu.children], ["plugin"])
        self.assertEqual(value(cpu.children[0], "pluginId"), echo)
        self.assertEqual(cpu.children[0].properties["value"].kind, peer.DOUBLE)

        shown = lane.ask("getPluginGuiVisibility", pluginId=echo)
        self.assertEqual((value(shown, "errorMessage"), value(shown, "pluginVisibility")), ("", 0))
        hidden = lane.ask("setPluginGuiVisibility", pluginId=echo, pluginVisibility=peer.integer(0))
        self.assertEqual(value(hidden, "errorMessage"), "")
        toggled = lane.ask("togglePluginGuiVisibility", pluginId="")
        self.assertNotEqual(value(toggled, "errorMessage"), "")

        # Requests without replies, then one with: the next reply is that one.
        lane.send("restorePluginGuiVisibility")
        lane.send("resetProcessing")
        lane.send("frobnicate", pluginId=echo)
        # A tree without a type name is no message.
        lane.socket.sendall(struct.pack("<II", peer.MAGIC, 6) + b"\x00junk!")
        lane.ask("getLatency")
        warned = self.log_lines(log, "[handleMainThreadMessage] Unkown message: ")
        self.assertEqual(len(warned), 1, warned)
        self.assertEqual(len(self.log_lines(log, "<frobnicate ")), 1)
        self.assertEqual(len(self.log_lines(log, "[ServerConnection::messageReceived] Invalid message received; ")), 1)

        later = lane.ask("loadPluginAsync", pluginDescription=ECHO.replace("Echo", "Tape"))
        self.assertEqual(value(later, "errorMessage"), "")
        tape = value(later, "pluginId")
        self.assertNotEqual(tape, echo)
        self.assertIn("parameterLayout", later.properties)

        removed = lane.ask("removePlugin", pluginId=echo)
        self.assertEqual((value(removed, "errorMessage"), value(removed, "pluginId")), ("", echo))
        again = lane.ask("removePlugin", pluginId=echo)
        self.assertEqual(value(again, "errorMessage"), "No plugin found for plugin id " + echo)
        self.assertEqual([value(c, "pluginId") for c in lane.ask("getProcessCpuPerformancePerPlugin").children],
                         [tape])
        lane.close()
        self.assertEqual(child.stop(), 0)

    def test_two_lanes_keep_their_own_groups_and_a_closing_peer_removes_only_its_own(self):
        child, port, log = self.serve()
        first, second = Lane(port), Lane(port)
        first.send("init", laneId="1")
        second.send("init", laneId="2")
        self.assertEqual(value(first.ask("loadPlugin", pluginDescription=ECHO), "errorMessage"), "")
        self.assertEqual(len(first.ask("getProcessCpuPerformancePerPlugin").children), 1)
        self.assertEqual(len(second.ask("getProcessCpuPerformancePerPlugin").children), 0)

        first.close()
        removed = self.log_lines(log, "[Server::createConnectionObject] Removing server connection for lane 1")
        self.assertEqual(len(removed), 1)
        self.assertEqual(value(second.ask("getLatency"), "latency"), 0)
        # The same lane connecting again starts with an empty group.
        again = Lane(port)
        again.send("init", laneId="1")
        self.assertEqual(len(again.ask("getProcessCpuPerformancePerPlugin").children), 0)

        silent = Lane(port)
        silent.close()
        ends = self.log_lines(log, "Removing server connection for lane ")
        deadline = time.monotonic() + 5
        while not any(line.endswith("for lane ") for line in ends) and time.monotonic() < deadline:
            time.sleep(0.05)
            ends = self.log_lines(log, "Removing server connection for lane ")
        self.assertTrue(any(line.endswith("Removing server connection for lane ") for line in ends), ends)
        # Program end with connections still open.
        self.assertEqual(child.stop(), 0)

    def test_a_second_init_starts_a_fresh_group_named_for_the_new_lane(self):
        child, port, log = self.serve()
        lane = Lane(port)
        lane.send("init", laneId="3")
        self.assertEqual(value(lane.ask("loadPlugin", pluginDescription=ECHO), "errorMessage"), "")
        lane.send("init", laneId="4")
        self.assertEqual(len(lane.ask("getProcessCpuPerformancePerPlugin").children), 0)
        lane.close()
        self.assertEqual(len(self.log_lines(log, "Removing server connection for lane 4")), 1)
        self.assertEqual(child.stop(), 0)


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no " + field)


def closed_by_peer(connection, timeout=5.0):
    """True once the other end has closed (reads drained); False on a time-out."""
    connection.settimeout(timeout)
    try:
        while True:
            if not connection.recv(65536):
                return True
    except socket.timeout:
        return False
    except OSError:
        return True


def tcp_descriptors_on(pid, port):
    """The program's descriptors of established TCP sockets with `port` as
    their local port (the accepted ones), from /proc."""
    inodes = set()
    for table in ("/proc/%d/net/tcp" % pid, "/proc/%d/net/tcp6" % pid):
        with open(table) as rows:
            for row in list(rows)[1:]:
                fields = row.split()
                if int(fields[1].split(":")[1], 16) == port and fields[3] == "01":
                    inodes.add(fields[9])
    found = []
    for name in os.listdir("/proc/%d/fd" % pid):
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, name))
        except OSError:
            continue
        if target.startswith("socket:[") and target[8:-1] in inodes:
            found.append(int(name))
    return found


def nodelay_of(pid, fd):
    """TCP_NODELAY of another process's socket, read through a duplicate of
    it taken with pidfd_getfd (Linux 5.6; a child of ours may be asked)."""
    import ctypes
    libc = ctypes.CDLL(None, use_errno=True)
    pidfd = os.pidfd_open(pid)
    try:
        duplicate = libc.syscall(438, pidfd, fd, 0)  # SYS_pidfd_getfd
        if duplicate < 0:
            raise OSError(ctypes.get_errno(), "pidfd_getfd")
        with socket.socket(fileno=duplicate) as held:
            return held.getsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY)
    finally:
        os.close(pidfd)


class Audio(ProgramTest):
    """Process blocks as the program takes and answers them."""

    def test_damaged_blocks_are_refused_whole_and_the_lane_goes_on(self):
        child, port, log = self.serve()
        lying = subprocess.run(["/usr/bin/python3", PEER, "--lying-client", str(port)], capture_output=True,
                               text=True, timeout=60)
        lines = lying.stdout.split("\n")
        self.assertEqual(lying.returncode, 0, lying.stdout + lying.stderr)
        self.assertEqual(sum(line.startswith("refused ") for line in lines), len(peer.LIES), lying.stdout)
        self.assertIn("processed", lines)
        self.assertTrue(self.log_lines(log, "Process block refused: 2 x 4096 samples declared in 16392 bytes"))
        self.assertIsNone(child.process.poll())
        self.assertEqual(child.stop(), 0)

    def test_accepted_sockets_send_without_nagle(self):
        child, port, _ = self.serve()
        lanes = [Lane(port) for _ in range(2)]
        for number, lane in enumerate(lanes):
            lane.send("init", laneId=str(number))
            lane.ask("Ping")
        descriptors = tcp_descriptors_on(child.process.pid, port)
        self.assertEqual(len(descriptors), 2)
        for fd in descriptors:
            try:
                self.assertEqual(nodelay_of(child.process.pid, fd), 1)
            except OSError as error:
                self.skipTest("cannot duplicate the program's socket here: %s" % error)
        for lane in lanes:
            lane.close()
        self.assertEqual(child.stop(), 0)


class Guards(ProgramTest):
    """Only the user's own host drives the program; bad peers cost nothing."""

    def marked_program(self):
        """The program with a bundle whose module leaves a marker file when loaded."""
        bundle = os.path.join(self.folder, "Mark.vst3")
        os.makedirs(os.path.join(bundle, "Contents", "x86_64-linux"))
        subprocess.run(["cp", MARKER_MODULE, os.path.join(bundle, "Contents", "x86_64-linux", "Mark.so")], check=True)
        marker = os.path.join(self.folder, "marker")
        env = dict(os.environ, MIXLOOM_MARKER_FILE=marker)
        child, port, log = self.serve(env)
        description = ('<?xml version="1.0" encoding="UTF-8"?>\r\n<PLUGIN name="Mark" format="VST3" category="Fx"'
                       ' manufacturer="x" version="1" file="%s" uniqueId="1" isInstrument="0" numInputs="2"'
                       ' numOutputs="2"/>' % bundle)
        return child, port, log, marker, description

    def test_the_key_file_is_the_users_alone_and_goes_at_exit(self):
        child, port, _ = self.serve()
        path = peer.key_path(port)
        info = os.stat(path)
        self.assertEqual(info.st_mode & 0o777, 0o600)
        self.assertEqual(info.st_uid, os.getuid())
        self.assertRegex(peer.read_key(port), r"^[0-9a-f]{64}$")
        self.assertEqual(child.stop(), 0)
        self.assertFalse(os.path.exists(path))

    def test_a_peer_without_the_key_loads_nothing_and_one_with_it_does(self):
        child, port, log, marker, description = self.marked_program()
        for what, key in (("a guessed key", peer.make_nonce()), ("a wrong key", "f" * 64),
                          ("the key in upper case", peer.read_key(port).upper())):
            with self.subTest(what):
                lane = Lane(port)
                lane.offer_proof("1", key)
                try:
                    lane.send("loadPlugin", pluginDescription=description)
                except OSError:
                    pass
                self.assertIsNone(lane.receive(SILENT_WAIT))
                lane.close()
                self.assertFalse(os.path.exists(marker), "the module of a refused request was loaded")
        # The same request with the key runs the module: the check above could fail.
        lane = Lane(port)
        lane.send("init", laneId="1")
        lane.ask("loadPlugin", pluginDescription=description)
        self.assertTrue(os.path.exists(marker))
        self.assertEqual(child.stop(), 0)

    def test_another_user_cannot_read_the_key_and_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to run the stranger as another user (setpriv)")
        child, port, log, marker, description = self.marked_program()
        # The checkout may lie in a folder only its owner can enter (a clone
        # in a mktemp folder): the stranger runs a copy it can read.
        with tempfile.TemporaryDirectory() as reachable:
            os.chmod(reachable, 0o755)
            script = os.path.join(reachable, "protocol_peer.py")
            shutil.copyfile(PEER, script)
            os.chmod(script, 0o644)
            stranger = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                       "/usr/bin/python3", script, "--intrude", str(port), description],
                                      capture_output=True, text=True, timeout=30, cwd="/")
        self.assertEqual(stranger.stdout.split("\n")[:2], ["key unreadable", "refused"], stranger.stderr)
        time.sleep(SILENT_WAIT)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(child.stop(), 0)

    def test_http_requests_leave_no_descriptors_and_a_lane_is_served_after_them(self):
        child, port, log = self.serve()
        pid = child.process.pid
        before = open_descriptors(pid)
        running = []
        for _ in range(1100):
            running.append(subprocess.Popen(["curl", "-s", "-m", "5", "-o", "/dev/null", "http://127.0.0.1:%d/" % port],
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            if len(running) >= 32:
                running.pop(0).wait(30)
        for curl in running:
            curl.wait(30)
        deadline = time.monotonic() + 10
        while open_descriptors(pid) > before + 3 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertLessEqual(open_descriptors(pid), before + 3)
        self.assertIsNone(child.process.poll())
        lane = Lane(port)
        lane.send("init", laneId="7")
        lane.ask("loadPlugin", pluginDescription=ECHO)
        started = time.monotonic()
        reply = lane.ask("process", buffer=block([0.25] * 4096), bpm=120.0, beatPosition=0.0)
        elapsed = time.monotonic() - started
        self.assertEqual(len(samples(value(reply, "buffer"))), 4096)
        print("process after 1,100 HTTP requests: %.2f ms" % (elapsed * 1000), file=sys.stderr)
        self.assertEqual(child.stop(), 0)

    def test_the_owners_silent_peers_are_bounded_in_time_and_none_is_closed_for_another(self):
        child, port, log = self.serve()
        silent = [socket.create_connection(("127.0.0.1", port), timeout=5) for _ in range(20)]
        time.sleep(0.3)
        # Known as the owner's, none of them made room for a later one.
        self.assertEqual([closed_by_peer(c, 0.05) for c in silent], [False] * 20)
        self.assertEqual([closed_by_peer(c, 3.0) for c in silent], [True] * 20)
        for c in silent:
            c.close()
        self.assertEqual(len(self.log_lines(log, "Nothing valid arrived in time; closing the connection")), 20)
        self.assertEqual(child.stop(), 0)

    def test_a_frame_over_the_cap_is_never_allocated(self):
        for what, admitted, cap in (("before init", False, 64 * 1024), ("after init", True, 64 * 2 ** 20 // 3 * 4 + 2 ** 20)):
            with self.subTest(what):
                child, port, log = self.serve()
                pid = child.process.pid
                start = status_kib(pid, "VmHWM")
                lane = Lane(port)
                if admitted:
                    lane.send("init", laneId="1")
                    lane.ask("Ping")
                sent = 0
                chunk = b"\0" * (1 << 20)
                try:
                    lane.socket.sendall(struct.pack("<II", peer.MAGIC, 2 ** 31 - 1))
                    while sent < 256 * (1 << 20):
                        lane.socket.sendall(chunk)
                        sent += len(chunk)
                except OSError:
                    pass
                self.assertTrue(closed_by_peer(lane.socket))
                self.assertLess(sent, 256 * (1 << 20), "all of it was read")
                grown_mb = (status_kib(pid, "VmHWM") - start) / 1024
                self.assertLess(grown_mb, 100)
                self.assertEqual(len(self.log_lines(
                    log, "Frame of 2147483647 bytes is over the cap of %d bytes; closing the connection" % cap)), 1)
                lane.close()
                self.assertEqual(child.stop(), 0)
                child.close()


FLOOD = """
import socket, sys, threading, time
port, threads = int(sys.argv[1]), int(sys.argv[2])
running, made = [True], [0]
def hold():
    while running[0]:
        try:
            held = socket.create_connection(("127.0.0.1", port), timeout=1)
        except OSError:
            time.sleep(0.001)
            continue
        made[0] += 1
        held.settimeout(0.5)
        try:
            while running[0] and held.recv(1024):
                pass
        except OSError:
            pass
        held.close()
workers = [threading.Thread(target=hold) for _ in range(threads)]
for worker in workers:
    worker.start()
print("flooding", flush=True)
sys.stdin.read()
running[0] = False
for worker in workers:
    worker.join()
print("connections %d" % made[0], flush=True)
"""


class Strangers(ProgramTest):
    """Another user's peers: closed at accept, and never in the owner's way."""

    def as_nobody(self, arguments, **popen):
        """A process of user nobody running `arguments` after python3, from a
        folder it can read (the checkout may lie in one only its owner can enter)."""
        if os.geteuid() != 0:
            self.skipTest("needs root to run a process as another user (setpriv)")
        reachable = tempfile.mkdtemp()
        os.chmod(reachable, 0o755)
        self.addCleanup(shutil.rmtree, reachable, True)
        copied = []
        for argument in arguments:
            if os.path.isfile(argument):
                target = os.path.join(reachable, os.path.basename(argument))
                shutil.copyfile(argument, target)
                os.chmod(target, 0o644)
                argument = target
            copied.append(argument)
        return subprocess.Popen(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3"]
                                + copied, cwd="/", text=True, **popen)

    def owner_lanes(self, port, count):
        """`count` lanes of the owner one after another, each proving the key
        and asking Ping; the milliseconds each took from its connect, and how
        many got no answer."""
        times, unanswered = [], 0
        for number in range(count):
            started = time.monotonic()
            lane = Lane(port)
            try:
                lane.send("init", laneId=str(number))
                lane.ask("Ping")
                times.append((time.monotonic() - started) * 1000)
            except (AssertionError, OSError):
                unanswered += 1
            lane.close()
        return sorted(times), unanswered

    def test_a_flood_of_silent_connections_of_another_user_refuses_and_delays_no_lane_of_the_owner(self):
        child, port, log = self.serve()
        flood_file = os.path.join(self.folder, "flood.py")
        with open(flood_file, "w") as script:
            script.write(FLOOD)
        for threads in (1, 16):
            with self.subTest(threads=threads):
                flood = self.as_nobody([flood_file, str(port), str(threads)], stdin=subprocess.PIPE,
                                       stdout=subprocess.PIPE)
                self.assertEqual(flood.stdout.readline().strip(), "flooding")
                time.sleep(0.5)
                times, unanswered = self.owner_lanes(port, 200)
                flood.stdin.close()
                made = int(flood.stdout.readline().split()[1])
                flood.wait(30)
                print("%d flooding threads, %d of their connections: 200 lanes, p50 %.1f ms, p99 %.1f ms, max %.1f ms"
                      % (threads, made, times[len(times) // 2] if times else -1,
                         times[int(len(times) * 0.99) - 1] if times else -1, times[-1] if times else -1),
                      file=sys.stderr)
                self.assertEqual(unanswered, 0)
                # The flood did reach the program, and was turned away there.
                self.assertGreater(made, 200)
        self.assertIsNone(child.process.poll())
        self.assertEqual(child.stop(), 0)

    def test_another_users_connection_is_closed_before_it_is_read(self):
        child, port, log = self.serve()
        probe = self.as_nobody(["-c", """
import socket, sys
held = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
held.sendall(b"x" * 100)
held.settimeout(5)
try:
    print("closed" if held.recv(1) == b"" else "answered", flush=True)
except socket.timeout:
    print("still open", flush=True)
except OSError:
    print("closed", flush=True)
""", str(port)], stdout=subprocess.PIPE)
        self.assertEqual(probe.communicate(timeout=30)[0].strip(), "closed")
        self.assertEqual(len(self.log_lines(log, "Refusing connections of another user; the last one of user 65534 (1)")),
                         1)
        # Not a frame with a wrong magic number: the bytes were never read.
        self.assertEqual(self.log_lines(log, "magic", timeout=0.5), [])
        self.assertEqual(child.stop(), 0)


class KeyFile(ProgramTest):
    def test_of_two_programs_started_on_one_port_at_once_the_survivor_always_has_its_key(self):
        for trial in range(50):
            port = free_port()
            folders = [os.path.join(self.folder, "%d-%d" % (trial, n)) for n in range(2)]
            for folder in folders:
                os.makedirs(folder)
            pair = [Velarium(["--port=%d" % port], folder) for folder in folders]
            self.children.extend(pair)
            deadline = time.monotonic() + 20
            while sum(program.process.poll() is not None for program in pair) == 0 and time.monotonic() < deadline:
                time.sleep(0.01)
            ended = [program for program in pair if program.process.poll() is not None]
            self.assertEqual(len(ended), 1, "trial %d" % trial)
            self.assertEqual(ended[0].process.returncode, 2)
            survivor = pair[0] if ended[0] is pair[1] else pair[1]
            survivor.wait_listening(port)
            with self.subTest(trial=trial):
                self.assertRegex(peer.read_key(port) or "", r"^[0-9a-f]{64}$")
                lane = Lane(port)
                lane.send("init", laneId="1")
                lane.ask("Ping")
                lane.close()
            self.assertEqual(survivor.stop(), 0)
            self.assertFalse(os.path.exists(peer.key_path(port)))

    def test_the_key_goes_where_xdg_config_home_says_and_a_lane_finds_it_there(self):
        home = os.path.join(self.folder, "home")
        configured = os.path.join(self.folder, "configured")
        cases = [("an absolute folder", configured, os.path.join(configured, "Mixloom")),
                 ("a relative folder, ignored", "relative", os.path.join(home, ".config", "Mixloom")),
                 ("unset", None, os.path.join(home, ".config", "Mixloom"))]
        saved = {name: os.environ.get(name) for name in ("HOME", "XDG_CONFIG_HOME")}
        try:
            for what, value, folder in cases:
                with self.subTest(what):
                    os.environ["HOME"] = home
                    if value is None:
                        os.environ.pop("XDG_CONFIG_HOME", None)
                    else:
                        os.environ["XDG_CONFIG_HOME"] = value
                    child, port, _ = self.serve(dict(os.environ))
                    self.assertEqual(os.path.dirname(peer.key_path(port)), folder)
                    self.assertEqual(os.listdir(folder), ["velarium-%d.key" % port])
                    lane = Lane(port)
                    lane.send("init", laneId="1")
                    lane.ask("Ping")
                    lane.close()
                    self.assertEqual(child.stop(), 0)
                    self.assertEqual(os.listdir(folder), [])
        finally:
            for name, value in saved.items():
                if value is None:
                    os.environ.pop(name, None)
                else:
                    os.environ[name] = value


class PluginOutput(ProgramTest):
    def test_a_plugin_writing_to_a_full_pipe_nobody_reads_never_holds_the_program(self):
        bundle = os.path.join(self.folder, "Chatter.vst3")
        os.makedirs(os.path.join(bundle, "Contents", "x86_64-linux"))
        shutil.copyfile(MARKER_MODULE, os.path.join(bundle, "Contents", "x86_64-linux", "Chatter.so"))
        description = ('<?xml version="1.0" encoding="UTF-8"?>\r\n<PLUGIN name="Chatter" format="VST3" category="Fx"'
                       ' manufacturer="x" version="1" file="%s" uniqueId="1" isInstrument="0" numInputs="2"'
                       ' numOutputs="2"/>' % bundle)
        port = free_port()
        env = dict(os.environ, MIXLOOM_MARKER_STDERR_BYTES=str(256 * 1024),
                   MIXLOOM_MARKER_FILE=os.path.join(self.folder, "marker"))
        # Both streams are pipes that nobody reads, as a host may leave them.
        program = subprocess.Popen([BINARY, "--port=%d" % port, "--logFile=" + os.path.join(self.folder, "v.log")],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, env=env)
        try:
            deadline = time.monotonic() + 20
            while peer.read_key(port) is None and time.monotonic() < deadline:
                time.sleep(0.05)
            lane = Lane(port)
            lane.send("init", laneId="1")
            for attempt in range(4):
                request = lane.send("loadPlugin", pluginDescription=description)
                reply = lane.receive(20)
                self.assertIsNotNone(reply, "load %d got no answer" % attempt)
                self.assertEqual(value(reply, "messageUuid"), request.properties["messageUuid"].value)
            self.assertTrue(os.path.exists(os.path.join(self.folder, "marker")), "the module never ran")
            lane.ask("Ping")
            lane.close()
            program.send_signal(signal.SIGTERM)
            self.assertEqual(program.wait(20), 0)
        finally:
            if program.poll() is None:
                program.kill()
                program.wait()


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[4:], verbosity=2)
