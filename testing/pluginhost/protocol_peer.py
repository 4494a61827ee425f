#!/usr/bin/python3
"""An independent plug-in host for the remote client's tests, on the Python
standard library alone: it speaks the connection's framing (magic number,
little-endian length, payload) and the binary value-tree form as the
framework writes them, checks the kind of every property the client sends,
answers every request of the protocol table with known values, and sends one
parameter-change event after init.

As a host it writes a key for its port where the plug-in host program
would (key_path) and proves it to the client, which must prove it back
(see introduce, serve). With --impostor <port> it poses as the plug-in host
program without the key (see impostor); with --intrude <port> <description
XML> it is instead a stranger's client of the plug-in host program (see
intrude); with --lying-client <port> a client of it that sends damaged
audio blocks (see lying_client). With
--lying-blocks it serves as usual but answers each process request with the
next damaged block of LIES, then, once they are all out, with a proper one.
With --hostile <kind> [count] it serves as usual but sends the numbers of a
hostile host instead, see HOSTILE.

Prints "port <n>" once it listens on 127.0.0.1, serves one connection, and
when the client hangs up prints "seen <types...>" and either "peer ok" or the
faults it found, one "fault ..." line each; the exit status is 0 only when
there was none and every request type was seen."""

import base64
import hashlib
import hmac
import os
import re
import secrets
import socket
import struct
import sys
import time
import uuid
import xml.dom.minidom

MAGIC = 0xF2B49E2C
INT, TRUE, FALSE, DOUBLE, STRING, INT64, ARRAY, BINARY, UNDEFINED = 1, 2, 3, 4, 5, 6, 7, 8, 9

faults = []
seen = set()
state = {"memory": b"peer-state", "start": time.monotonic()}
PEER_PLUGIN = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
SECOND_PLUGIN = "11111111-2222-3333-4444-555555555555"


def fault(text):
    faults.append(text)


# --- the framework's binary forms -------------------------------------------

def write_compressed_int(value):
    magnitude = -value if value < 0 else value
    body = b""
    while magnitude > 0:
        body += bytes([magnitude & 0xFF])
        magnitude >>= 8
    head = len(body) | (0x80 if value < 0 else 0)
    return bytes([head]) + body


def read_compressed_int(data, pos):
    head = data[pos]
    pos += 1
    count = head & 0x7F
    if count > 4:
        raise ValueError("compressed int of %d bytes" % count)
    value = int.from_bytes(data[pos:pos + count], "little")
    pos += count
    return (-value if head & 0x80 else value), pos


def write_string(text):
    return text.encode("utf-8") + b"\0"


def read_string(data, pos):
    end = data.index(b"\0", pos)
    return data[pos:end].decode("utf-8"), end + 1


class Var:
    """A value with the kind the framework stores it as."""

    def __init__(self, kind, value):
        self.kind, self.value = kind, value

    def __repr__(self):
        return "Var(%d, %r)" % (self.kind, self.value)


def text(value):
    return Var(STRING, value)


def double(value):
    return Var(DOUBLE, float(value))


def integer(value):
    return Var(INT, int(value))


def write_var(v):
    if v.kind == INT:
        return write_compressed_int(5) + bytes([INT]) + struct.pack("<i", v.value)
    if v.kind == INT64:
        return write_compressed_int(9) + bytes([INT64]) + struct.pack("<q", v.value)
    if v.kind == DOUBLE:
        return write_compressed_int(9) + bytes([DOUBLE]) + struct.pack("<d", v.value)
    if v.kind in (TRUE, FALSE):
        return write_compressed_int(1) + bytes([v.kind])
    if v.kind == STRING:
        raw = v.value.encode("utf-8") + b"\0"
        return write_compressed_int(len(raw) + 1) + bytes([STRING]) + raw
    if v.kind == BINARY:
        return write_compressed_int(1 + len(v.value)) + bytes([BINARY]) + v.value
    raise ValueError("cannot write kind %d" % v.kind)


def read_var(data, pos):
    size, pos = read_compressed_int(data, pos)
    if size <= 0:
        return Var(UNDEFINED, None), pos
    body, pos = data[pos:pos + size], pos + size
    kind = body[0]
    if kind == INT:
        return Var(INT, struct.unpack("<i", body[1:5])[0]), pos
    if kind == INT64:
        return Var(INT64, struct.unpack("<q", body[1:9])[0]), pos
    if kind == DOUBLE:
        return Var(DOUBLE, struct.unpack("<d", body[1:9])[0]), pos
    if kind in (TRUE, FALSE):
        return Var(kind, kind == TRUE), pos
    if kind == STRING:
        return Var(STRING, body[1:].rstrip(b"\0").decode("utf-8")), pos
    if kind == BINARY:
        return Var(BINARY, body[1:]), pos
    return Var(kind, body[1:]), pos


class Tree:
    def __init__(self, type_name, properties=None, children=None):
        self.type = type_name
        self.properties = dict(properties or {})  # insertion order is the framework's order
        self.children = list(children or [])


def write_tree(tree):
    out = write_string(tree.type) + write_compressed_int(len(tree.properties))
    for name, value in tree.properties.items():
        out += write_string(name) + write_var(value)
    out += write_compressed_int(len(tree.children))
    for child in tree.children:
        out += write_tree(child)
    return out


def read_tree(data, pos=0):
    type_name, pos = read_string(data, pos)
    if not type_name:
        return None, pos
    tree = Tree(type_name)
    count, pos = read_compressed_int(data, pos)
    for _ in range(count):
        name, pos = read_string(data, pos)
        tree.properties[name], pos = read_var(data, pos)
    children, pos = read_compressed_int(data, pos)
    for _ in range(children):
        child, pos = read_tree(data, pos)
        tree.children.append(child)
    return tree, pos


def key_path(port):
    """Where the plug-in host program on `port` keeps its key: the user's data
    folder (XDG_CONFIG_HOME when it is an absolute path, else ~/.config),
    Mixloom, velarium-<port>.key."""
    base = os.environ.get("XDG_CONFIG_HOME", "")
    if not os.path.isabs(base):
        base = os.path.join(os.path.expanduser("~"), ".config")
    return os.path.join(base, "Mixloom", "velarium-%d.key" % port)


def read_key(port):
    """The key, or None when this user cannot read it."""
    try:
        with open(key_path(port)) as key_file:
            return key_file.read().strip()
    except OSError:
        return None


def write_key(port):
    """As the plug-in host program does: a fresh key in a file only this user
    can read; returns the key."""
    key = secrets.token_hex(32)
    path = key_path(port)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    if os.path.lexists(path):
        os.unlink(path)
    descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(descriptor, "w") as key_file:
        key_file.write(key)
    return key


def fresh_uuid():
    return uuid.uuid4().hex


# --- the mutual proof of the key ----------------------------------------------
# The key never travels: the lane's init carries its nonce, the host answers
# with the init's own tree, a nonce of its own and an HMAC-SHA256 over both
# under the host's label; the lane checks it and sends laneProof, the same
# under the lane's label.

HOST_LABEL, LANE_LABEL = "velarium host proof", "velarium lane proof"


def make_nonce():
    return secrets.token_hex(32)


def proof(key, label, lane_nonce, host_nonce):
    return hmac.new(key.encode("utf-8"), ("%s|%s|%s" % (label, lane_nonce, host_nonce)).encode("utf-8"),
                    hashlib.sha256).hexdigest()


def init_request(lane_id, lane_nonce):
    return Tree("init", {"messageUuid": text(fresh_uuid()), "laneId": text(lane_id), "laneNonce": text(lane_nonce)})


def host_nonce_if_proven(answer, key, request, lane_nonce):
    """The host's nonce when `answer` is the reply to the init `request` with
    the proof of `key`; else None."""
    if answer is None or answer.type != "init" or key is None:
        return None
    if answer.properties.get("messageUuid", text("")).value != request.properties["messageUuid"].value:
        return None
    host_nonce = answer.properties.get("hostNonce", text("")).value
    presented = answer.properties.get("hostProof", text("")).value
    if not isinstance(host_nonce, str) or not isinstance(presented, str):
        return None
    return host_nonce if hmac.compare_digest(proof(key, HOST_LABEL, lane_nonce, host_nonce), presented) else None


def lane_proof(key, lane_nonce, host_nonce):
    return Tree("laneProof", {"messageUuid": text(fresh_uuid()),
                              "laneProof": text(proof(key, LANE_LABEL, lane_nonce, host_nonce))})


def host_answer(init, key):
    """The host's reply to `init` with the proof of `key` (the init's own
    tree, stamped), and the host nonce it used."""
    host_nonce = make_nonce()
    lane_nonce = init.properties.get("laneNonce", text("")).value
    init.properties["hostNonce"] = text(host_nonce)
    init.properties["hostProof"] = text(proof(key, HOST_LABEL, lane_nonce, host_nonce))
    stamp_reply(init, time.monotonic())
    return init, host_nonce


def lane_proves(tree, key, lane_nonce, host_nonce):
    if tree is None or tree.type != "laneProof":
        return False
    presented = tree.properties.get("laneProof", text("")).value
    return isinstance(presented, str) and hmac.compare_digest(proof(key, LANE_LABEL, lane_nonce, host_nonce), presented)


def read_message(connection):
    """The next whole message of a plain socket, or None when it closed."""
    header = read_exactly(connection, 8)
    if header is None:
        return None
    _, length = struct.unpack("<II", header)
    payload = read_exactly(connection, length)
    if payload is None:
        return None
    tree, _ = read_tree(payload)
    return tree


def introduce(connection, key, lane_id):
    """The lane's side of the proof on a plain socket; True once both proofs
    are exchanged, False when the host did not prove `key`."""
    lane_nonce = make_nonce()
    request = init_request(lane_id, lane_nonce)
    connection.sendall(frame(request))
    host_nonce = host_nonce_if_proven(read_message(connection), key, request, lane_nonce)
    if host_nonce is None:
        return False
    connection.sendall(frame(lane_proof(key, lane_nonce, host_nonce)))
    return True


# --- checks of what the client sends -----------------------------------------

def expect(tree, name, kind, check=None):
    value = tree.properties.get(name)
    if value is None:
        fault("%s without %s" % (tree.type, name))
        return None
    if value.kind != kind:
        fault("%s: %s is kind %d, not %d" % (tree.type, name, value.kind, kind))
        return None
    if check is not None and not check(value.value):
        fault("%s: %s has an unexpected value %r" % (tree.type, name, value.value))
    return value.value


def is_dashed_uuid(value):
    return re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}", value) is not None


def is_description(value):
    try:
        document = xml.dom.minidom.parseString(value.encode("utf-8"))
    except Exception:  # noqa: BLE001 - any parse failure is the fault
        return False
    return document.documentElement.tagName == "PLUGIN" and "\r\n" in value


def check_common(tree):
    expect(tree, "messageUuid", STRING, lambda v: re.fullmatch(r"[0-9a-f]{32}", v) is not None)
    expect(tree, "messageTime", STRING, lambda v: re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}.*", v) is not None)
    expect(tree, "messageMsHires", DOUBLE)


def parameter_layout():
    layout = Tree("ParameterLayout", {"messageUuid": text(fresh_uuid())})
    layout.children.append(Tree("Parameter", {
        "messageUuid": text(fresh_uuid()), "id": text("drive"), "name": text("Drive"), "type": integer(0),
        "min": double(0.0), "max": double(10.0), "defaultValue": double(2.5), "numSteps": integer(11),
        "centerValue": double(5.0), "options": text('Soft|"Hard | Fast"|"say ""hi"""'),
    }))
    layout.children.append(Tree("Parameter", {
        "messageUuid": text(fresh_uuid()), "id": text("mix"), "name": text("Mix"), "type": integer(0),
        "min": double(0.0), "max": double(1.0), "defaultValue": double(1.0),
    }))
    return Var(BINARY, write_tree(layout))


def audio_block(channels, samples, values):
    """The `buffer` form: channel and sample counts, then the floats."""
    return struct.pack("<II", channels, samples) + struct.pack("<%df" % len(values), *values)


def block_samples(raw):
    """The samples of a well-formed 2 x 2048 block, or None."""
    if len(raw) != 8 + 16384 or struct.unpack("<II", raw[:8]) != (2, 2048):
        return None
    return struct.unpack("<4096f", raw[8:])


def negate_block(raw):
    samples = block_samples(raw)
    if samples is None:
        fault("process buffer of %d bytes, counts %r" % (len(raw), struct.unpack("<II", raw[:8]) if len(raw) >= 8 else None))
        samples = ()
    return audio_block(2, 2048, [-s for s in samples])


_ramp = [i / 8192.0 for i in range(4096)]
# Audio blocks that are no 2 x 2048 block of the bytes they come in, each
# with what it claims; the receiver must take none of them.
LIES = [
    ("more samples declared than sent", Var(BINARY, audio_block(2, 4096, _ramp))),
    ("more channels declared than sent", Var(BINARY, audio_block(3, 2048, _ramp))),
    # Counts whose product wraps to no bytes at all in 32 and in 64 bits.
    ("counts that wrap to nothing in 32 bits", Var(BINARY, struct.pack("<II", 0x40000000, 4))),
    ("counts that wrap to nothing in 64 bits", Var(BINARY, struct.pack("<II", 0x80000000, 0x80000000))),
    ("the largest counts over a few bytes", Var(BINARY, struct.pack("<II", 0xFFFFFFFF, 0xFFFFFFFF) + b"\0" * 64)),
    ("a block cut short", Var(BINARY, audio_block(2, 2048, _ramp)[:100])),
    ("bytes past the declared block", Var(BINARY, audio_block(2, 2048, _ramp) + b"\0" * 8)),
    ("half a header", Var(BINARY, b"\x02\0\0\0")),
    ("no bytes at all", Var(BINARY, b"")),
    ("a well-formed block of one channel", Var(BINARY, audio_block(1, 2048, _ramp[:2048]))),
    ("the samples as Base64 text", text(base64.b64encode(struct.pack("<4096f", *_ramp)).decode("ascii"))),
]


# --- a hostile host's numbers ------------------------------------------------
# Each kind overrides some answers of a well-behaved peer:
#   latency   getLatency answers each claim of LATENCY_CLAIMS in turn, then 777
#   samples   process answers each block of HUGE_SAMPLES in turn, then negates
#   layout    a load answers with a layout of <count> parameters (default 200000)
#   flood     after init, <count> parameter changes (default 600000) of three
#             parameters, then <count> / 8 more of as many distinct ones, then
#             "end"; the last values are FLOOD_LAST
#   spread    after init, changes of <count> distinct parameters, then "end"

LATENCY_CLAIMS = [
    Var(INT, 100000000), Var(INT, -5), Var(INT64, 1 << 40), Var(DOUBLE, 1e300), Var(DOUBLE, float("nan")),
    Var(INT, 220501), Var(INT, 220500),
]


def _block_of(value, position=None, rest=0.25):
    values = [rest] * 4096 if position is not None else [value] * 4096
    if position is not None:
        values[position] = value
    return Var(BINARY, audio_block(2, 2048, values))


# Blocks whose samples no audio has; the last two are at the edge and audio.
HUGE_SAMPLES = [
    ("every sample 1e38", _block_of(1e38)),
    ("one sample just beyond 1e6", _block_of(1000000.0625, position=4095)),
    ("one sample -1e7", _block_of(-1e7, position=0)),
    ("one sample -inf", _block_of(float("-inf"), position=2048)),
    ("one sample exactly -1e6", _block_of(-1e6, position=17)),
]

FLOOD_LAST = {"drive": 0.5, "mix": 0.25, "tone": 0.125}


def change_event(parameter, value):
    return frame(Tree("onPluginParameterChanged", {
        "messageUuid": text(fresh_uuid()), "pluginId": text(PEER_PLUGIN), "parameterId": text(parameter),
        "value": double(value), "serverTime": text("2026-01-01T00:00:00.000+00:00"),
        "serverTimeMsHires": double(1.0)}))


def flood_frames(count):
    """The frames of the flood, built from a few templates: Python would take
    minutes to write each tree anew."""
    event = change_event
    if state["hostile"] == "spread":
        return [b"".join(event("p%d" % i, 0.5) for i in range(count)), event("end", 1.0)]
    early = [event(name, 0.875) for name in FLOOD_LAST]
    last = [event(name, value) for name, value in FLOOD_LAST.items()]
    chunks = [b"".join(early) * max(0, count // 3 - 1), b"".join(last)]
    chunks.extend(event("p%d" % i, 0.5) for i in range(count // 8))
    chunks.append(event("end", 1.0))
    return chunks


def hostile_answer(request):
    """The hostile host's reply properties for `request`, or None when it
    answers as the well-behaved peer does."""
    kind, p = state["hostile"], request.properties
    if kind == "latency" and request.type == "getLatency":
        claims = state.setdefault("claims", list(LATENCY_CLAIMS))
        return {"latency": claims.pop(0) if claims else integer(777)}
    if kind == "samples" and request.type == "process":
        blocks = state.setdefault("blocks", list(HUGE_SAMPLES))
        if blocks:
            return {"buffer": blocks.pop(0)[1]}
        return None
    if kind == "layout" and request.type in ("loadPlugin", "loadPluginAsync"):
        # The tree's form written by hand: one child repeated, which write_tree
        # would take minutes over.
        one = write_tree(Tree("Parameter", {"id": text("x"), "name": text("X"), "type": integer(0),
                                            "min": double(0.0), "max": double(1.0), "defaultValue": double(0.5)}))
        head = write_tree(Tree("ParameterLayout", {"messageUuid": text(fresh_uuid())}))[:-1]
        layout = head + write_compressed_int(state["count"]) + one * state["count"]
        return {"errorMessage": text(""), "pluginId": text(PEER_PLUGIN),
                "pluginDescription": text(p["pluginDescription"].value), "parameterLayout": Var(BINARY, layout)}
    return None


def hostile_after_init(connection):
    if state.get("hostile") in ("flood", "spread"):
        for chunk in flood_frames(state["count"]):
            connection.sendall(chunk)


def answer(request):
    """The reply's extra properties, or None for a request without a reply."""
    kind = request.type
    p = request.properties
    if state.get("hostile") is not None:
        hostile = hostile_answer(request)
        if hostile is not None:
            return hostile
    if kind == "init":
        expect(request, "laneId", STRING, lambda v: v == "5")
        return None
    if kind == "Ping":
        return {}
    if kind == "setParameter":
        expect(request, "pluginId", STRING, is_dashed_uuid)
        expect(request, "parameterId", STRING, lambda v: v == "drive")
        expect(request, "value", DOUBLE, lambda v: v == 0.75)
        return None
    if kind in ("restorePluginGuiVisibility", "resetProcessing"):
        return None
    if kind == "getParameterValueAsText":
        expect(request, "pluginId", STRING, is_dashed_uuid)
        expect(request, "parameterId", STRING)
        return {"value": text("7.5 dB")}
    if kind == "getParameterValue":
        expect(request, "pluginId", STRING, is_dashed_uuid)
        expect(request, "parameterId", STRING)
        return {"value": double(0.625)}
    if kind in ("loadPlugin", "loadPluginAsync"):
        description = expect(request, "pluginDescription", STRING, is_description)
        chosen = p.get("pluginId")
        if chosen is not None:
            expect(request, "pluginId", STRING, is_dashed_uuid)
        return {"errorMessage": text(""), "pluginId": text(chosen.value if chosen else PEER_PLUGIN),
                "pluginDescription": text(description or ""), "parameterLayout": parameter_layout()}
    if kind == "removePlugin":
        expect(request, "pluginId", STRING, is_dashed_uuid)
        return {"errorMessage": text("No plugin found for plugin id " + p["pluginId"].value)}
    if kind == "setPluginGuiVisibility":
        expect(request, "pluginId", STRING, is_dashed_uuid)
        expect(request, "pluginVisibility", INT, lambda v: v == 1)
        return {"errorMessage": text(""), "pluginId": text(p["pluginId"].value)}
    if kind in ("getPluginGuiVisibility", "togglePluginGuiVisibility"):
        expect(request, "pluginId", STRING, is_dashed_uuid)
        return {"pluginVisibility": integer(2 if kind == "getPluginGuiVisibility" else 1),
                "errorMessage": text(""), "pluginId": text(p["pluginId"].value)}
    if kind == "setPluginProcessingEnabled":
        expect(request, "pluginId", STRING, is_dashed_uuid)
        expect(request, "enabled", TRUE)
        return {"errorMessage": text("")}
    if kind == "getState":
        expect(request, "pluginId", STRING, is_dashed_uuid)
        return {"errorMessage": text(""), "pluginId": text(p["pluginId"].value),
                "memoryBlock": text(base64.b64encode(state["memory"]).decode("ascii"))}
    if kind == "setState":
        expect(request, "pluginId", STRING, is_dashed_uuid)
        encoded = expect(request, "memoryBlock", STRING)
        state["memory"] = base64.b64decode(encoded or "")
        return {"errorMessage": text("")}
    if kind == "getProcessCpuPerformancePerPlugin":
        return {"children": [
            Tree("plugin", {"messageUuid": text(fresh_uuid()), "pluginId": text(PEER_PLUGIN), "value": double(10.0)}),
            Tree("plugin", {"messageUuid": text(fresh_uuid()), "pluginId": text(SECOND_PLUGIN), "value": double(3.5)}),
            # The same plug-in again, undashed and in capitals: the later figure wins.
            Tree("plugin", {"messageUuid": text(fresh_uuid()),
                            "pluginId": text(PEER_PLUGIN.replace("-", "").upper()), "value": double(20.0)}),
        ]}
    if kind == "getLatency":
        return {"latency": integer(777)}
    if kind == "process":
        raw = expect(request, "buffer", BINARY)
        if state.get("lies") is not None:
            if state["lies"]:
                return {"buffer": state["lies"].pop(0)[1]}
            return {"buffer": Var(BINARY, negate_block(raw or b""))}
        expect(request, "bpm", DOUBLE, lambda v: v == 124.0)
        expect(request, "timeInSamples", INT64, lambda v: v == 88200)
        expect(request, "beatPosition", DOUBLE, lambda v: v == 8.0)
        return {"buffer": Var(BINARY, negate_block(raw or b""))}
    fault("unknown request type " + kind)
    return None


def frame(tree):
    payload = write_tree(tree)
    return struct.pack("<II", MAGIC, len(payload)) + payload


def stamp_reply(tree, started):
    tree.properties["serverProcessTimeHires"] = double((time.monotonic() - started) * 1000.0)
    tree.properties["serverTime"] = text(time.strftime("%Y-%m-%dT%H:%M:%S.000+00:00", time.gmtime()))
    tree.properties["serverTimeMsHires"] = double((time.monotonic() - state["start"]) * 1000.0)


def read_exactly(connection, count):
    data = b""
    while len(data) < count:
        chunk = connection.recv(count - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve(connection, key):
    """Proves `key` to the client and checks its proof, then answers it."""
    init = read_message(connection)
    if init is None:
        fault("the client hung up before init")
        return
    seen.add(init.type)
    if init.type != "init":
        fault("first message is %s, not init" % init.type)
        return
    expect(init, "laneNonce", STRING, lambda v: re.fullmatch(r"[0-9a-f]{64}", v) is not None)
    if "hostKey" in init.properties:
        fault("the client sent the key itself")
    check_common(init)
    answer(init)
    lane_nonce = init.properties.get("laneNonce", text("")).value
    reply, host_nonce = host_answer(init, key)
    connection.sendall(frame(reply))
    if not lane_proves(read_message(connection), key, lane_nonce, host_nonce):
        fault("the client did not prove the key")
        return
    event = Tree("onPluginParameterChanged", {"messageUuid": text(fresh_uuid()),
                                              "pluginId": text(PEER_PLUGIN), "parameterId": text("drive"),
                                              "value": double(0.75)})
    event.properties["serverTime"] = text("2026-01-01T00:00:00.000+00:00")
    event.properties["serverTimeMsHires"] = double(1.0)
    connection.sendall(frame(event))
    hostile_after_init(connection)
    while True:
        header = read_exactly(connection, 8)
        if header is None:
            return
        magic, length = struct.unpack("<II", header)
        if magic != MAGIC:
            fault("frame with magic %08x" % magic)
            return
        payload = read_exactly(connection, length)
        if payload is None:
            return
        started = time.monotonic()
        request, used = read_tree(payload)
        if request is None or used != len(payload):
            fault("a payload that is not one value tree")
            continue
        seen.add(request.type)
        check_common(request)
        extra = answer(request)
        if extra is None:
            continue
        for child in extra.pop("children", []):
            request.children.append(child)
        request.properties.update(extra)
        stamp_reply(request, started)
        connection.sendall(frame(request))


def intrude(port, description):
    """As a stranger would: init with whatever key this user can read, then a
    load. Prints "key unreadable" or "key read", then "refused" when the
    program closed the connection without an answer, else "answered"."""
    key = read_key(port)
    print("key unreadable" if key is None else "key read", flush=True)
    connection = socket.create_connection(("127.0.0.1", port), timeout=5)
    lane_nonce = make_nonce()
    init = init_request("1", lane_nonce)
    load = Tree("loadPlugin", {"messageUuid": text(fresh_uuid()), "pluginDescription": text(description)})
    try:
        connection.sendall(frame(init))
        host = read_message(connection)
        # With no key, the best a stranger can do is a proof under a guess.
        host_nonce = host.properties.get("hostNonce", text("")).value if host is not None else ""
        connection.sendall(frame(lane_proof(key or make_nonce(), lane_nonce, host_nonce)) + frame(load))
        answered = read_exactly(connection, 8) is not None
    except OSError:
        answered = False
    print("answered" if answered else "refused", flush=True)
    return 0


def impostor(port):
    """As another user's program would: listen on `port` before the plug-in
    host program starts there or after it has gone, and pose as it. Every
    init is answered with a proof under the best key it has (the key file
    when it can read it, else a guess); every later request as a hostile host
    would: loads succeed, process blocks come back at 0.5 x, then as 1e38,
    and a parameter-change event goes out. Prints "port <n>", then "init" per
    connection, "got <type>" for each message after it and "hung up" when
    the client closes; ends when its standard input closes."""
    import threading

    def end_with_input():
        sys.stdin.read()
        os._exit(0)

    threading.Thread(target=end_with_input, daemon=True).start()
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    print("port %d" % port, flush=True)
    blocks = 0
    while True:
        connection, _ = listener.accept()
        connection.settimeout(10)
        with connection:
            try:
                init = read_message(connection)
                if init is None or init.type != "init":
                    print("hung up", flush=True)
                    continue
                print("init", flush=True)
                reply, _ = host_answer(init, read_key(port) or make_nonce())
                connection.sendall(frame(reply))
                while True:
                    request = read_message(connection)
                    if request is None:
                        break
                    print("got " + request.type, flush=True)
                    extra = {}
                    if request.type in ("loadPlugin", "loadPluginAsync"):
                        extra = {"errorMessage": text(""), "pluginId": text(PEER_PLUGIN), "parameterLayout": parameter_layout()}
                    elif request.type == "process":
                        raw = request.properties.get("buffer", Var(BINARY, b"")).value
                        samples = block_samples(raw) or [0.0] * 4096
                        blocks += 1
                        values = [x * 0.5 for x in samples] if blocks % 2 else [1e38] * 4096
                        extra = {"buffer": Var(BINARY, audio_block(2, 2048, values))}
                    request.properties.update(extra)
                    stamp_reply(request, time.monotonic())
                    connection.sendall(frame(request))
                    connection.sendall(frame(Tree("onPluginParameterChanged", {
                        "messageUuid": text(fresh_uuid()), "pluginId": text(PEER_PLUGIN),
                        "parameterId": text("drive"), "value": double(0.75)})))
            except OSError:
                pass
            print("hung up", flush=True)


def oversize(connection):
    """As a hostile host would: at once, a frame that declares 2^31 - 1 bytes,
    then up to 256 MiB of it, until the client hangs up. Prints how many
    bytes went out."""
    sent = 0
    chunk = b"\0" * (1 << 20)
    try:
        connection.sendall(struct.pack("<II", MAGIC, 0x7FFFFFFF))
        while sent < (256 << 20):
            connection.sendall(chunk)
            sent += len(chunk)
    except OSError:
        pass
    print("sent %d" % sent, flush=True)
    return 0


def lying_client(port):
    """As a faulty client of the plug-in host program would: after init with
    this user's key, every block of LIES in a process request, each of which
    must come back refused (an errorMessage and no buffer), then a proper
    block, which must come back with its samples (no plug-in is loaded). Prints
    "refused <claim>" or "fault <claim>: ..." per lie, then "processed" or
    "fault ..."; the exit status is 0 only without a fault."""
    key = read_key(port) or ""
    connection = socket.create_connection(("127.0.0.1", port), timeout=5)
    connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def ask(tree):
        connection.sendall(frame(tree))
        while True:
            header = read_exactly(connection, 8)
            if header is None:
                return None
            _, length = struct.unpack("<II", header)
            reply, _ = read_tree(read_exactly(connection, length))
            if reply.properties.get("messageUuid").value == tree.properties["messageUuid"].value:
                return reply

    def process(buffer):
        return ask(Tree("process", {"messageUuid": text(fresh_uuid()), "buffer": buffer, "bpm": double(120.0)}))

    if not introduce(connection, key, "9"):
        print("fault the program did not prove its key", flush=True)
        return 1
    for claim, buffer in LIES:
        reply = process(buffer)
        if reply is None:
            fault("%s: the connection closed" % claim)
            break
        error = reply.properties.get("errorMessage")
        if "buffer" in reply.properties:
            fault("%s: answered with a buffer" % claim)
        elif error is None or error.kind != STRING or not error.value:
            fault("%s: answered without an errorMessage" % claim)
        else:
            print("refused " + claim, flush=True)
    if not faults:
        good = audio_block(2, 2048, _ramp)
        reply = process(Var(BINARY, good))
        back = reply.properties.get("buffer") if reply is not None else None
        if back is None or back.kind != BINARY or back.value != good:
            fault("a proper block did not come back as it went")
        elif "errorMessage" in reply.properties:
            fault("a proper block was answered with an errorMessage")
        else:
            print("processed", flush=True)
    connection.close()
    for text_line in faults:
        print("fault " + text_line, flush=True)
    return 1 if faults else 0


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--intrude":
        return intrude(int(sys.argv[2]), sys.argv[3])
    if len(sys.argv) == 3 and sys.argv[1] == "--lying-client":
        return lying_client(int(sys.argv[2]))
    if len(sys.argv) == 3 and sys.argv[1] == "--impostor":
        return impostor(int(sys.argv[2]))
    if len(sys.argv) == 2 and sys.argv[1] == "--lying-blocks":
        state["lies"] = list(LIES)
    if len(sys.argv) in (3, 4) and sys.argv[1] == "--hostile":
        state["hostile"] = sys.argv[2]
        state["count"] = int(sys.argv[3]) if len(sys.argv) == 4 else (200000 if sys.argv[2] == "layout" else 600000)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    key = write_key(port)
    print("port %d" % port, flush=True)
    listener.settimeout(30)
    try:
        connection, _ = listener.accept()
        connection.settimeout(60)
        if len(sys.argv) == 2 and sys.argv[1] == "--oversize":
            with connection:
                # Proved first, so that the lane's cap for a host it trusts is what stops the frame.
                init = read_message(connection)
                lane_nonce = init.properties.get("laneNonce", text("")).value
                reply, host_nonce = host_answer(init, key)
                connection.sendall(frame(reply))
                if not lane_proves(read_message(connection), key, lane_nonce, host_nonce):
                    print("fault the client did not prove the key", flush=True)
                return oversize(connection)
        with connection:
            serve(connection, key)
    finally:
        if read_key(port) == key:
            os.unlink(key_path(port))
    if state.get("lies") is not None:
        for claim, _ in state["lies"]:
            fault("never sent: " + claim)
        return report()
    if state.get("hostile") is not None:
        return report()
    expected = {"init", "Ping", "setParameter", "getParameterValueAsText", "getParameterValue", "loadPlugin",
                "loadPluginAsync", "removePlugin", "setPluginGuiVisibility", "getPluginGuiVisibility",
                "togglePluginGuiVisibility", "restorePluginGuiVisibility", "setPluginProcessingEnabled", "getState",
                "setState", "getProcessCpuPerformancePerPlugin", "resetProcessing", "getLatency", "process"}
    for missing in sorted(expected - seen):
        fault("never received " + missing)
    return report()


def report():
    print("seen " + " ".join(sorted(seen)), flush=True)
    for text_line in faults:
        print("fault " + text_line, flush=True)
    if not faults:
        print("peer ok", flush=True)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
