"""Ondrel client for Python: create Ondrel.clsOnd objects and call them late-bound, by name.

    import ondrel
    with ondrel.Dispatch("Ondrel.clsOnd") as link:   # a server process of its own
        link.Port = 2                                 # properties are attributes
        link.ConnectDirect()
        link.SendPacket(b"abc")                       # bytes, or str of characters below 256
        packet = link.GetPacket()                     # bytes (b"" when none is waiting)
        packet = link.wait_packet(5)                  # waits up to 5 s for one (in the server); None when none came
        speed = link.ConnectDialUp(0)                 # a by-reference argument comes back as the result
    # leaving the block (or link.Release()) ends the server process and frees its port

Failures raise ondrel.AutomationError with .number, .source, .description and .detail (what the system
reported, e.g. the device and the reason a serial port did not open; "" for most errors). String properties
are str, each character below 256 (one byte on the wire).

The class is found in the first registry that defines it: $ONDREL_REGISTRY, ~/.config/ondrel/registry, the
registry of the build tree this package sits in (build/default/ondrel-registry), the share/ondrel/registry of
the prefix it is installed in (as <prefix>/share/ondrel/python or <prefix>/lib/python3/dist-packages),
/usr/local/share/ondrel/registry, /usr/share/ondrel/registry.
The protocol is the server's channel protocol (src/platform/automation/channel.h): length-prefixed frames on
a private socket pair made for each object.
"""

import math
import os
import socket
import stat
import struct
import subprocess
import threading
import time

__all__ = ["Dispatch", "AutomationError", "UnknownNameError", "registry_path"]
__version__ = "1.0"

# Host status codes (signed 32-bit, as the server sends them).
def _signed(v):
    return v - (1 << 32) if v & 0x80000000 else v

DISP_E_MEMBERNOTFOUND = _signed(0x80020003)
DISP_E_TYPEMISMATCH = _signed(0x80020005)
DISP_E_UNKNOWNNAME = _signed(0x80020006)
DISP_E_EXCEPTION = _signed(0x80020009)
DISP_E_OVERFLOW = _signed(0x8002000A)
RPC_E_INVALID_DATAPACKET = _signed(0x80010009)
RPC_E_DISCONNECTED = _signed(0x80010108)
REGDB_E_CLASSNOTREG = _signed(0x80040154)
CO_E_CLASSSTRING = _signed(0x800401F3)
CO_E_SERVER_EXEC_FAILURE = _signed(0x80080005)
E_ACCESSDENIED = _signed(0x80070005)

HOST_SOURCE = "Ondrel automation host"
_HOST_MESSAGES = {
    RPC_E_DISCONNECTED: "The object invoked has disconnected from its clients.",
    RPC_E_INVALID_DATAPACKET: "The data packet with the marshalled parameter data is incorrect.",
    REGDB_E_CLASSNOTREG: "Class not registered.",
    CO_E_CLASSSTRING: "Invalid class string.",
    CO_E_SERVER_EXEC_FAILURE: "Server execution failed.",
    E_ACCESSDENIED: "Access is denied.",
}

# Message types and invoke kinds.
_INVOKE, _GET_IDS, _GET_TYPE_INFO, _RELEASE = 1, 2, 3, 4
METHOD, PROPERTYGET, PROPERTYPUT = 1, 2, 4
_VT_EMPTY, _VT_NULL, _VT_I2, _VT_I4, _VT_BSTR = 0, 1, 2, 3, 8
_PARAM_OUT, _PARAM_RETVAL = 2, 8
_MAX_MESSAGE = 1 << 20

# The longest single WaitPacket call of wait_packet, in ms; the server takes up to an hour.
_WAIT_SLICE_MS = 60 * 1000

# By-reference parameters that the server only reads: they do not come back as a result.
_INPUT_ONLY = {("sendpacket", "p")}


class AutomationError(Exception):
    """An error raised by the object (number, source, description) or by the host."""

    def __init__(self, number, source, description, detail=""):
        super().__init__(number, source, description)
        self.number = number
        self.source = source
        self.description = description
        self.detail = detail

    def __str__(self):
        text = "%s (%d, %s)" % (self.description, self.number, self.source)
        return text + ": " + self.detail if self.detail else text


class UnknownNameError(AutomationError, AttributeError):
    """A name that is no member of the object: the host's unknown-name error, also an AttributeError."""


def _host_error(status, detail=""):
    return AutomationError(status, HOST_SOURCE, _HOST_MESSAGES.get(status, "Error 0x%08X." % (status & 0xFFFFFFFF)),
                           detail)


# ---- registry ----

def _registry_candidates():
    out = []
    env = os.environ.get("ONDREL_REGISTRY")
    if env:
        out.append(env)
    xdg = os.environ.get("XDG_CONFIG_HOME")
    if xdg:
        out.append(os.path.join(xdg, "ondrel", "registry"))
    elif os.environ.get("HOME"):
        out.append(os.path.join(os.environ["HOME"], ".config", "ondrel", "registry"))
    here = os.path.dirname(os.path.abspath(__file__))
    out.append(os.path.normpath(os.path.join(here, "..", "..", "build", "default", "ondrel-registry")))
    out.append(os.path.normpath(os.path.join(here, "..", "..", "registry")))  # share/ondrel/python/ondrel
    # lib/python3/dist-packages/ondrel (the Debian package, or a tree it was unpacked into)
    out.append(os.path.normpath(os.path.join(here, "..", "..", "..", "..", "share", "ondrel", "registry")))
    out.append("/usr/local/share/ondrel/registry")
    out.append("/usr/share/ondrel/registry")
    return out


def _read_registry(path):
    values = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#") or "=" not in line:
                continue
            key, value = line.split("=", 1)
            values[key.strip().lower()] = value.strip()
    return values


def _class_of(reg, prog_id):
    if prog_id.startswith("{"):
        return prog_id.upper()
    return reg.get((prog_id + "\\CLSID").lower())


def _find_registry(prog_id):
    """(path, values) of the first registry that defines the class with a server; else the first that knows
    the ProgID; else the first that exists (or the first candidate)."""
    knows = None
    candidates = _registry_candidates()
    for path in candidates:
        try:
            reg = _read_registry(path)
        except OSError:
            continue
        clsid = _class_of(reg, prog_id)
        if clsid is None:
            continue
        if reg.get(("CLSID\\" + clsid + "\\LocalServer32").lower()):
            return path, reg
        if knows is None:
            knows = (path, reg)
    if knows:
        return knows
    for path in candidates:
        if os.path.exists(path):
            return path, _read_registry(path)
    return candidates[0], {}


def _own_group(gid):
    """The user's own group in the manner of user private groups: named as the user, no other members."""
    import grp
    import pwd
    if gid != os.getegid():
        return False
    try:
        user = pwd.getpwuid(os.geteuid()).pw_name
        group = grp.getgrgid(gid)
    except KeyError:
        return False
    return group.gr_name == user and all(m == user for m in group.gr_mem)


def _writable_by_others(st):
    if st.st_uid not in (os.geteuid(), 0):
        return True
    if st.st_mode & stat.S_IWOTH:
        return True
    return bool(st.st_mode & stat.S_IWGRP) and not _own_group(st.st_gid)


def _unsafe_folder(folder):
    """Why others could change the folder's entries, or "". Above the folder itself a shared folder with the
    sticky bit (/tmp) is accepted: others cannot rename what is ours in it."""
    immediate = True
    while True:
        try:
            st = os.stat(folder)
        except OSError:
            return "its folder %s cannot be examined" % folder
        if _writable_by_others(st) and (immediate or not st.st_mode & stat.S_ISVTX):
            return "the folder %s can be written by other users" % folder
        if folder == "/":
            return ""
        folder = os.path.dirname(folder)
        immediate = False


def _refusal(path):
    """Why the registry at path may not decide what program is started ("" when it may)."""
    if not os.path.lexists(path):
        return ""
    why = "The registry %s is not used: " % path
    folder = _unsafe_folder(os.path.realpath(os.path.dirname(os.path.abspath(path))))
    if folder:
        return why + folder + "."
    target = os.path.realpath(path)
    try:
        st = os.stat(target)
    except OSError:
        return why + "it cannot be examined."
    if not stat.S_ISREG(st.st_mode):
        return why + "it is not a regular file."
    if _writable_by_others(st):
        return why + "it can be written by other users."
    folder = _unsafe_folder(os.path.dirname(target))
    return why + folder + "." if folder else ""


def registry_path(prog_id="Ondrel.clsOnd"):
    """The registry file in which this client finds the class."""
    return _find_registry(prog_id)[0]


def _activate(prog_id):
    path, reg = _find_registry(prog_id)
    clsid = _class_of(reg, prog_id)
    if clsid is None:
        raise _host_error(CO_E_CLASSSTRING)
    server = reg.get(("CLSID\\" + clsid + "\\LocalServer32").lower())
    if not server:
        raise _host_error(REGDB_E_CLASSNOTREG)
    refusal = _refusal(path)
    if refusal:
        raise _host_error(E_ACCESSDENIED, refusal)
    # A path written relative is below the registry's own directory (an installed tree that was moved), never
    # the working directory nor a program found on PATH.
    server = os.path.join(os.path.dirname(os.path.abspath(path)), server)
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        proc = subprocess.Popen([server, "-Embedding", "-Channel:%d" % theirs.fileno()],
                                pass_fds=(theirs.fileno(),), close_fds=True, stdin=subprocess.DEVNULL,
                                # a session of its own: Ctrl-C at the client's terminal does not reach the
                                # server, which ends when its client goes
                                start_new_session=True)
    except OSError:
        ours.close()
        raise _host_error(CO_E_SERVER_EXEC_FAILURE)
    finally:
        theirs.close()
    return ours, proc


# ---- wire ----

def _string(b):
    return struct.pack("<I", len(b)) + b


def _to_bytes(value):
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value)
    try:
        return value.encode("latin-1")
    except UnicodeEncodeError:
        raise ValueError("Ondrel strings hold characters below 256 only") from None


def _encode_value(value):
    if value is None:
        return struct.pack("<H", _VT_EMPTY)
    if isinstance(value, bool):
        value = -1 if value else 0  # the automation True
    if isinstance(value, int):
        if not -(1 << 31) <= value < (1 << 31):
            raise AutomationError(DISP_E_OVERFLOW, HOST_SOURCE, "Out of present range.")
        return struct.pack("<Hi", _VT_I4, value)
    if isinstance(value, (str, bytes, bytearray, memoryview)):
        return struct.pack("<H", _VT_BSTR) + _string(_to_bytes(value))
    raise AutomationError(DISP_E_TYPEMISMATCH, HOST_SOURCE, "Type mismatch.")


class _Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, fmt):
        size = struct.calcsize(fmt)
        if self.pos + size > len(self.data):
            raise AutomationError(RPC_E_INVALID_DATAPACKET, HOST_SOURCE, _HOST_MESSAGES[RPC_E_INVALID_DATAPACKET])
        v = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += size
        return v[0] if len(v) == 1 else v

    def string(self):
        n = self.take("<I")
        if self.pos + n > len(self.data):
            raise AutomationError(RPC_E_INVALID_DATAPACKET, HOST_SOURCE, _HOST_MESSAGES[RPC_E_INVALID_DATAPACKET])
        s = self.data[self.pos:self.pos + n]
        self.pos += n
        return s

    def value(self):
        vt = self.take("<H")
        if vt in (_VT_EMPTY, _VT_NULL):
            return None
        if vt == _VT_I2:
            return self.take("<h")
        if vt == _VT_I4:
            return self.take("<i")
        if vt == _VT_BSTR:
            return self.string()
        raise AutomationError(RPC_E_INVALID_DATAPACKET, HOST_SOURCE, _HOST_MESSAGES[RPC_E_INVALID_DATAPACKET])


class _Channel:
    """One object's channel: any thread may call; a reader thread hands each reply to its caller."""

    def __init__(self, sock, proc):
        self.sock = sock
        self.proc = proc
        self.lock = threading.Lock()
        self.send_lock = threading.Lock()
        self.cond = threading.Condition(self.lock)
        self.replies = {}
        self.next_id = 1
        self.disconnected = False
        self.released = False
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        buf = b""
        try:
            while True:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                buf += chunk
                while len(buf) >= 8:
                    length, call_id = struct.unpack_from("<II", buf)
                    if len(buf) < 8 + length:
                        break
                    body, buf = buf[8:8 + length], buf[8 + length:]
                    with self.lock:
                        if call_id in self.replies:
                            self.replies[call_id] = body
                            self.cond.notify_all()
        except OSError:
            pass
        with self.lock:
            self.disconnected = True
            self.cond.notify_all()

    def call(self, msg_type, fields):
        """Sends a request and returns the reader positioned after the status; raises on failure."""
        body = bytes([msg_type]) + fields
        if len(body) > _MAX_MESSAGE:
            raise AutomationError(RPC_E_INVALID_DATAPACKET, HOST_SOURCE, "Message refused: too long.")
        with self.lock:
            if self.disconnected or self.released:
                raise _host_error(RPC_E_DISCONNECTED)
            call_id = self.next_id
            self.next_id = self.next_id % 0xFFFFFFFF + 1
            self.replies[call_id] = None
        try:
            with self.send_lock:
                self.sock.sendall(struct.pack("<II", len(body), call_id) + body)
        except OSError:
            with self.lock:
                del self.replies[call_id]
            raise _host_error(RPC_E_DISCONNECTED) from None
        with self.lock:
            self.cond.wait_for(lambda: self.replies[call_id] is not None or self.disconnected)
            reply = self.replies.pop(call_id)
        if reply is None:
            raise _host_error(RPC_E_DISCONNECTED)
        r = _Reader(reply)
        r.take("<B")
        status = r.take("<i")
        if status < 0:
            number = r.take("<i")
            source = r.string().decode("latin-1")
            description = r.string().decode("latin-1")
            r.take("<I")  # the faulty argument's index
            detail = r.string().decode("latin-1") if r.pos < len(r.data) else ""
            error_class = UnknownNameError if number == DISP_E_UNKNOWNNAME else AutomationError
            raise error_class(number, source, description, detail)
        return r

    def release(self):
        with self.lock:
            if self.released:
                return
            self.released = True
        try:
            with self.send_lock:
                self.sock.sendall(struct.pack("<II", 1, 0) + bytes([_RELEASE]))
        except OSError:
            pass
        # The server closes the channel as it ends; one that does not end is stopped.
        self.reader.join(10)
        if self.reader.is_alive():
            self.proc.kill()
            self.reader.join()
        self.sock.close()
        self.proc.wait()


class _Member:
    def __init__(self, name, dispid):
        self.name = name
        self.dispid = dispid
        self.get = self.put = self.method = None  # (params) of each kind


def _read_type_info(r):
    r.string(), r.string(), r.take("<HHI")  # library: name, LIBID, version, locale
    r.string(), r.string()                   # help string, help file
    r.string(), r.string()                   # class: name, CLSID
    r.string(), r.string(), r.string()       # interface: name, IID, base
    r.take("<HH")                            # flags, inherited functions
    members = {}
    for _ in range(r.take("<H")):
        name = r.string().decode("latin-1")
        kind, dispid, _index = r.take("<H"), r.take("<i"), r.take("<H")
        params = []
        for _ in range(r.take("<H")):
            pname = r.string().decode("latin-1")
            vt, by_ref, flags = r.take("<H"), r.take("<B"), r.take("<H")
            params.append((pname, vt, by_ref, flags))
        m = members.setdefault(name.lower(), _Member(name, dispid))
        setattr(m, {METHOD: "method", PROPERTYGET: "get", PROPERTYPUT: "put"}[kind], params)
    return members


class Dispatch:
    """An automation object, reached late-bound. Dispatch("Ondrel.clsOnd") or Dispatch("{CLSID}")."""

    def __init__(self, prog_id="Ondrel.clsOnd"):
        sock, proc = _activate(prog_id)
        object.__setattr__(self, "_channel", _Channel(sock, proc))
        object.__setattr__(self, "_members", _read_type_info(self._channel.call(_GET_TYPE_INFO, b"")))

    # -- the dispatch interface --

    def _get_ids_of_names(self, *names):
        """DISPIDs of a member and its parameter names, resolved by the server without regard to case."""
        fields = struct.pack("<H", len(names)) + b"".join(_string(_to_bytes(n)) for n in names)
        r = self._channel.call(_GET_IDS, fields)
        return [r.take("<i") for _ in range(r.take("<H"))]

    def _invoke(self, dispid, flags, args=(), named=()):
        """Calls by DISPID; the last len(named) args go by those parameter DISPIDs. Returns (result, args back)."""
        fields = struct.pack("<iHH", dispid, flags, len(args)) + b"".join(_encode_value(a) for a in args)
        fields += struct.pack("<H", len(named)) + b"".join(struct.pack("<i", n) for n in named)
        r = self._channel.call(_INVOKE, fields)
        result = r.value()
        back = [r.value() for _ in range(r.take("<H"))]
        return result, back

    @property
    def _server_pid(self):
        return self._channel.proc.pid

    # -- attributes --

    def _member(self, name):
        m = self._members.get(name.lower())
        if m is None:
            self._get_ids_of_names(name)  # raises the host's unknown-name error
            raise UnknownNameError(DISP_E_UNKNOWNNAME, HOST_SOURCE, "Unknown name.")
        return m

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)
        m = self._member(name)
        if m.get is not None:
            value = self._invoke(m.dispid, PROPERTYGET)[0]
            return value.decode("latin-1") if isinstance(value, bytes) else value
        return lambda *args, **kwargs: self._call(m, args, kwargs)

    def __setattr__(self, name, value):
        self._invoke(self._member(name).dispid, PROPERTYPUT, (value,))

    def __dir__(self):
        return sorted(set(object.__dir__(self)) | {m.name for m in self._members.values()})

    def _call(self, m, args, kwargs):
        params = [p for p in (m.method or []) if not p[3] & _PARAM_RETVAL]
        named_ids = []
        for key in kwargs:
            ids = self._get_ids_of_names(m.name, key)
            named_ids.append(ids[1])
        # None for a string the method takes by reference (the packet of SendPacket) is no string: refused
        # here, where it would otherwise go as Empty and be taken as "".
        for value, param_index in zip(list(args) + list(kwargs.values()), list(range(len(args))) + named_ids):
            if value is None and param_index < len(params) and params[param_index][1] == _VT_BSTR \
                    and params[param_index][2]:
                raise AutomationError(DISP_E_TYPEMISMATCH, HOST_SOURCE, "Type mismatch.")
        result, back = self._invoke(m.dispid, METHOD, list(args) + list(kwargs.values()), named_ids)
        # The order the arguments went in: positional, then named.
        order = list(range(len(args))) + named_ids
        outs = []
        for wire_index, param_index in enumerate(order):
            if param_index >= len(params):
                continue
            pname, vt, by_ref, flags = params[param_index]
            if by_ref and flags & _PARAM_OUT and (m.name.lower(), pname.lower()) not in _INPUT_ONLY:
                outs.append(back[wire_index])
        if outs:
            return outs[0] if len(outs) == 1 else tuple(outs)
        return result  # a method's string result is bytes: GetPacket gives the packet as sent

    # -- waiting --

    def wait_packet(self, timeout=None):
        """Waits for the next received packet and returns it (bytes); None when timeout seconds pass without
        one (timeout None waits for ever). The wait is the server's WaitPacket: the client sleeps until the
        server has a packet, which reaches it as soon as it is taken off the line, and costs nothing meanwhile.
        A wait for ever, or longer than a slice, is made of WaitPacket calls of at most a minute each. Other
        threads may call the object meanwhile (SendPacket, properties, Disconnect). Errors of WaitPacket (the
        port closed, the link dropped while it waits) are raised as GetPacket raises them. An empty packet
        cannot be told from none (WaitPacket gives b"" for both) and is passed over."""
        if timeout is not None and timeout != timeout:
            raise ValueError("timeout is not a number")
        wait = self._member("WaitPacket")
        deadline = None if timeout is None else time.monotonic() + max(timeout, 0)
        while True:
            if deadline is None:
                ms = _WAIT_SLICE_MS
            else:
                ms = min(_WAIT_SLICE_MS, max(0, math.ceil((deadline - time.monotonic()) * 1000)))
            packet = self._call(wait, (ms,), {})
            if packet:
                return packet
            if deadline is not None and time.monotonic() >= deadline:
                return None

    # -- lifetime --

    def Release(self):
        """Ends the object: the server process unloads and ends (its port is free) before this returns."""
        self._channel.release()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.Release()
        return False

    def __del__(self):
        channel = self.__dict__.get("_channel")
        if channel is not None and not channel.released:
            try:
                channel.sock.shutdown(socket.SHUT_RDWR)  # the server sees its client gone and ends
            except OSError:
                pass
