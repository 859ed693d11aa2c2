"""The package's types and calls over the C library."""

from __future__ import annotations

import ctypes
import enum
import ipaddress
import math
import socket
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import Any, Union

from . import _native
from ._native import CAnswers, CEndpoint, CIgnored, CNatReport, COptions, CRequest, CResult

SERVICE_PORT = 1213
MESSAGE_SIZE = _native.MESSAGE_SIZE

_UINT32_MAX = 2**32 - 1


class Status(enum.IntEnum):
    """The library's status codes."""

    OK = 0
    ARGUMENT = -1
    BUFFER = -2
    NAME = -3
    TIMEOUT = -4
    REFUSED = -5
    SYSTEM = -6
    NOT_ANSWER = -7
    PENDING = -8
    MEMORY = -9
    FAMILY = -10


class ReflectorError(Exception):
    """A call failed; .status is the library's code, str() its message."""

    status: Status
    message: str

    def __init__(self, status: int, message: str) -> None:
        super().__init__(message)
        try:
            self.status = Status(status)
        except ValueError:
            self.status = status  # type: ignore[assignment]  # a code newer than this package
        self.message = message

    def __str__(self) -> str:
        return self.message


class Timeout(ReflectorError, TimeoutError):
    """Every attempt went unanswered."""


class Refused(ReflectorError, ConnectionRefusedError):
    """The server's host said nothing listens on the port."""


class BadName(ReflectorError, ValueError):
    """A server or target that cannot be read or resolved."""


class BadArgument(ReflectorError, ValueError):
    """A value out of range, or arguments that do not fit together."""


class SystemFailure(ReflectorError, OSError):
    """A system call failed; the message says which."""


_ERRORS: dict[int, type[ReflectorError]] = {
    Status.ARGUMENT: BadArgument,
    Status.BUFFER: BadArgument,
    Status.NAME: BadName,
    Status.TIMEOUT: Timeout,
    Status.REFUSED: Refused,
    Status.SYSTEM: SystemFailure,
    Status.FAMILY: BadArgument,
}


def _error(status: int) -> ReflectorError:
    lib = _native.lib()
    # The message first: it lasts only until this thread's next call in.
    message = _native.text(lib.reflector_last_error())
    if not message:
        message = _native.text(lib.reflector_status_text(status))
    return _ERRORS.get(status, ReflectorError)(status, message)


def _check(status: int) -> None:
    if status != Status.OK:
        raise _error(status)


def _bad(message: str) -> BadArgument:
    return BadArgument(Status.ARGUMENT, message)


def _port(value: object, what: str = "port") -> int:
    if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value <= 65535:
        raise _bad(f"{what} {value!r} is not a port number (0 to 65535)")
    return value


def _family(value: int) -> int:
    if value not in (socket.AF_UNSPEC, socket.AF_INET, socket.AF_INET6):
        raise _bad(f"family {value!r} is none of AF_UNSPEC, AF_INET and AF_INET6")
    return int(value)


def _encode(text: str) -> bytes:
    if not isinstance(text, str):
        raise TypeError(f"expected a str, not {type(text).__name__}")
    # A zero byte would end the C string early, so that a part of the text
    # would be asked for as if it were all of it.
    if "\0" in text:
        raise BadName(Status.NAME, f"{text!r} holds a zero byte")
    try:
        return text.encode("utf-8")
    except UnicodeEncodeError:
        raise BadName(Status.NAME, f"{text!r} cannot be encoded") from None


@dataclass(frozen=True)
class Endpoint:
    """A transport address. An IPv4-mapped IPv6 address is kept as IPv4."""

    address: str
    port: int

    def __post_init__(self) -> None:
        address: object = self.address
        if isinstance(address, (ipaddress.IPv4Address, ipaddress.IPv6Address)):
            address = str(address)
        if not isinstance(address, str):
            raise TypeError(f"an Endpoint's address is a str, not {type(address).__name__}")
        try:
            ip = ipaddress.ip_address(address)
        except ValueError:
            raise _bad(f"{address!r} is not a numeric IPv4 or IPv6 address") from None
        if isinstance(ip, ipaddress.IPv6Address):
            if ip.scope_id is not None:
                raise _bad(f"{address!r}: a scope cannot be carried in a reflector's message")
            if ip.ipv4_mapped is not None:
                ip = ip.ipv4_mapped
        object.__setattr__(self, "address", str(ip))
        _port(self.port)

    @property
    def family(self) -> int:
        """socket.AF_INET for an IPv4 address, else socket.AF_INET6."""
        return socket.AF_INET if ":" not in self.address else socket.AF_INET6

    def sockaddr(self, family: int | None = None) -> tuple[str, int] | tuple[str, int, int, int]:
        """The address tuple sendto() takes on a socket of family (default: the
        endpoint's own); an IPv4 endpoint on AF_INET6 becomes ::ffff:a.b.c.d."""
        family = self.family if family is None else family
        if family == socket.AF_INET:
            if self.family != socket.AF_INET:
                raise _bad(f"{self} is no IPv4 endpoint")
            return (self.address, self.port)
        if family == socket.AF_INET6:
            address = self.address if self.family == socket.AF_INET6 else f"::ffff:{self.address}"
            return (address, self.port, 0, 0)
        raise _bad(f"family {family!r} is neither AF_INET nor AF_INET6")

    def __str__(self) -> str:
        if self.family == socket.AF_INET6:
            return f"[{self.address}]:{self.port}"
        return f"{self.address}:{self.port}"

    def _c(self) -> CEndpoint:
        ip = ipaddress.ip_address(self.address)
        packed = ip.packed if ip.version == 6 else b"\0" * 10 + b"\xff\xff" + ip.packed
        c = CEndpoint()
        ctypes.memmove(c.address, packed, 16)
        c.port = self.port
        return c

    @classmethod
    def _from_c(cls, c: CEndpoint) -> Endpoint:
        return cls(str(ipaddress.IPv6Address(bytes(c.address))), c.port)


Source = Union[Endpoint, tuple[Any, ...]]  # an Endpoint, or the address tuple recvfrom gives
Server = Union[str, Endpoint]


def _source(source: Source) -> Endpoint:
    if isinstance(source, Endpoint):
        return source
    if isinstance(source, tuple) and len(source) in (2, 4):
        return Endpoint(source[0], source[1])
    raise TypeError(f"a datagram's source is an Endpoint or a recvfrom address, not {source!r}")


def parse_endpoint(text: str, default_port: int = SERVICE_PORT) -> Endpoint:
    """Numeric text: "192.0.2.1", "192.0.2.1:5000", "2001:db8::1" or
    "[2001:db8::1]:5000". Never resolves a name."""
    raw = _encode(text)
    port = _port(default_port, "default_port")
    out = CEndpoint()
    _check(_native.lib().reflector_endpoint_parse(raw, port, ctypes.byref(out)))
    return Endpoint._from_c(out)


def resolve(text: str, default_port: int = SERVICE_PORT, family: int = 0) -> list[Endpoint]:
    """A host name or numeric text to its endpoints, IPv6 first (blocking)."""
    raw = _encode(text)
    port = _port(default_port, "default_port")
    family = _family(family)
    capacity = 16
    while True:
        out = (CEndpoint * capacity)()
        count = ctypes.c_size_t(0)
        _check(_native.lib().reflector_endpoint_resolve(raw, port, family, out, capacity,
                                                        ctypes.byref(count)))
        if count.value <= capacity:
            return [Endpoint._from_c(out[i]) for i in range(count.value)]
        capacity = count.value  # there were more than there was room for


def _server(server: Server, family: int = 0) -> Endpoint:
    if isinstance(server, Endpoint):
        return server
    if isinstance(server, str):
        return resolve(server, family=family)[0]
    raise TypeError(f"a server is a str or an Endpoint, not {type(server).__name__}")


def forward_target_allowed(target: Server) -> bool:
    """Whether a reflector would send a FORWARD_REPLY to target (numeric)."""
    endpoint = target if isinstance(target, Endpoint) else parse_endpoint(target)
    c = endpoint._c()
    return bool(_native.lib().reflector_forward_target_allowed(ctypes.byref(c)))


def library_version() -> str:
    """The loaded C library's version, "MAJOR.MINOR.PATCH"."""
    return _native.text(_native.lib().reflector_version())


def _milliseconds(seconds: float, what: str) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or math.isnan(seconds):
        raise _bad(f"{what} {seconds!r} is not a number of seconds")
    if not 0.001 <= seconds <= _UINT32_MAX / 1000:
        raise _bad(f"{what} {seconds!r} is out of range (0.001 s and up)")
    return round(seconds * 1000)


@dataclass(frozen=True)
class Options:
    """How a request is retried: sends, the wait after the first, and the
    longest wait (each doubles up to it); seconds."""

    attempts: int = 3
    first_wait: float = 0.5
    longest_wait: float = 60.0

    def __post_init__(self) -> None:
        if (not isinstance(self.attempts, int) or isinstance(self.attempts, bool)
                or not 1 <= self.attempts <= _UINT32_MAX):
            raise _bad(f"attempts {self.attempts!r} is not a count of sends (1 and up)")
        _milliseconds(self.first_wait, "first_wait")
        _milliseconds(self.longest_wait, "longest_wait")

    def _c(self) -> COptions:
        c = COptions()
        c.size = ctypes.sizeof(COptions)
        c.attempts = self.attempts
        c.first_wait_ms = _milliseconds(self.first_wait, "first_wait")
        c.longest_wait_ms = _milliseconds(self.longest_wait, "longest_wait")
        return c


def _options(options: Options | None) -> COptions:
    return (options or Options())._c()


def retry_wait(attempt: int, options: Options | None = None) -> float | None:
    """Seconds to wait for the answer after send number attempt (1 for the
    first); None once attempt is past the last, when the request has timed out."""
    if not isinstance(attempt, int) or isinstance(attempt, bool) or attempt < 1:
        raise _bad(f"attempt {attempt!r} is not a send's number (1 and up)")
    if attempt > _UINT32_MAX:
        return None
    c = _options(options)
    wait = _native.lib().reflector_retry_wait_ms(ctypes.byref(c), attempt)
    return wait / 1000 if wait else None


@dataclass(frozen=True)
class Ignored:
    """Datagrams a request passed over, by reason."""

    not_reply: int = 0
    other_source: int = 0
    other_transaction: int = 0
    other_length: int = 0
    late: int = 0

    @classmethod
    def _from_c(cls, c: CIgnored) -> Ignored:
        return cls(c.not_reply, c.other_source, c.other_transaction, c.other_length, c.late)


@dataclass(frozen=True)
class Result:
    """A finished query: who answered, how it saw the querying socket, the
    sends it took and the round trip of the answered one (seconds)."""

    server: Endpoint
    mapped: Endpoint
    attempts: int
    round_trip: float
    ignored: Ignored = field(default_factory=Ignored)

    @classmethod
    def _from_c(cls, c: CResult) -> Result:
        return cls(Endpoint._from_c(c.server), Endpoint._from_c(c.mapped), c.attempts,
                   c.round_trip_ms / 1000, Ignored._from_c(c.ignored))


def _new_result() -> CResult:
    c = CResult()
    c.size = ctypes.sizeof(CResult)
    return c


def query(server: Server, *, family: int = 0, options: Options | None = None) -> Result:
    """Blocking: asks one server from a socket of the library's own. A name
    (or numeric text) is resolved in family and its first address asked."""
    family = _family(family)
    c_options = _options(options)
    result = _new_result()
    lib = _native.lib()
    if isinstance(server, Endpoint):
        if family not in (socket.AF_UNSPEC, server.family):
            raise _bad(f"{server} is not of the family asked for")
        endpoint = server._c()
        status = lib.reflector_query_endpoint(ctypes.byref(endpoint), ctypes.byref(c_options),
                                              ctypes.byref(result))
    elif isinstance(server, str):
        status = lib.reflector_query_name(_encode(server), family, ctypes.byref(c_options),
                                          ctypes.byref(result))
    else:
        raise TypeError(f"a server is a str or an Endpoint, not {type(server).__name__}")
    _check(status)
    return Result._from_c(result)


def _udp_fd(sock: socket.socket) -> int:
    if sock.family not in (socket.AF_INET, socket.AF_INET6) or sock.type != socket.SOCK_DGRAM:
        raise _bad("the socket is not an AF_INET or AF_INET6 datagram socket")
    fd = sock.fileno()
    if fd < 0:
        raise _bad("the socket is closed")
    return fd


def query_on_socket(sock: socket.socket, server: Server,
                    options: Options | None = None) -> Result:
    """Blocking, on the caller's own UDP socket: that socket's mapping.
    Datagrams that arrive meanwhile and are not the answer are dropped."""
    fd = _udp_fd(sock)
    endpoint = _server(server, socket.AF_INET if sock.family == socket.AF_INET else 0)
    c_server = endpoint._c()
    c_options = _options(options)
    result = _new_result()
    _check(_native.lib().reflector_query_on_socket(fd, ctypes.byref(c_server),
                                                   ctypes.byref(c_options),
                                                   ctypes.byref(result)))
    return Result._from_c(result)


@dataclass(frozen=True)
class Answers:
    """The first answer per family from several servers; disagreed_* when a
    later answer of the family saw another mapping."""

    ipv4: Result | None
    ipv6: Result | None
    disagreed_ipv4: bool = False
    disagreed_ipv6: bool = False


def query_servers(servers: Iterable[Server], options: Options | None = None) -> Answers:
    """Blocking: every server at once, from one socket per family; returns
    once each family has its first answer or has timed out. A name stands
    for all its addresses."""
    endpoints: list[Endpoint] = []
    for server in servers:
        if isinstance(server, str):
            endpoints.extend(resolve(server))
        else:
            endpoints.append(_server(server))
    if not endpoints:
        raise _bad("no servers to ask")
    array = (CEndpoint * len(endpoints))(*(e._c() for e in endpoints))
    c_options = _options(options)
    answers = CAnswers()
    answers.size = ctypes.sizeof(CAnswers)
    _check(_native.lib().reflector_query_servers(array, len(endpoints), ctypes.byref(c_options),
                                                 ctypes.byref(answers)))
    return Answers(
        ipv4=Result._from_c(answers.ipv4) if answers.have_ipv4 else None,
        ipv6=Result._from_c(answers.ipv6) if answers.have_ipv6 else None,
        disagreed_ipv4=bool(answers.disagreed_ipv4),
        disagreed_ipv6=bool(answers.disagreed_ipv6),
    )


@dataclass(frozen=True)
class NatReport:
    """The NAT before this host through two reflectors: what was seen, and the
    verdicts in the words `reflect nat` prints (mapping_doubt None when the
    mappings could be compared)."""

    local: Endpoint
    local_towards_b: Endpoint
    mapped_by_a: Endpoint
    mapped_by_b: Endpoint
    forward_from_b_arrived: bool
    control_from_a_arrived: bool
    translation: str
    mapping: str
    mapping_doubt: str | None
    filtering: str


def nat_observe(a: Server, b: Server, options: Options | None = None) -> NatReport:
    """Blocking: observes and classifies the NAT with reflectors a and b (one
    family, different addresses; b must forward)."""
    first = _server(a)
    second = _server(b, first.family)
    c_a, c_b = first._c(), second._c()
    c_options = _options(options)
    report = CNatReport()
    report.size = ctypes.sizeof(CNatReport)
    lib = _native.lib()
    _check(lib.reflector_nat_observe(ctypes.byref(c_a), ctypes.byref(c_b),
                                     ctypes.byref(c_options), ctypes.byref(report)))
    return NatReport(
        local=Endpoint._from_c(report.local),
        local_towards_b=Endpoint._from_c(report.local_towards_b),
        mapped_by_a=Endpoint._from_c(report.mapped_by_a),
        mapped_by_b=Endpoint._from_c(report.mapped_by_b),
        forward_from_b_arrived=bool(report.forward_from_b_arrived),
        control_from_a_arrived=bool(report.control_from_a_arrived),
        translation=_native.text(lib.reflector_translation_text(report.translation)),
        mapping=_native.text(lib.reflector_behaviour_text(report.mapping)),
        mapping_doubt=(_native.text(lib.reflector_mapping_doubt_text(report.mapping_doubt))
                       if report.mapping_doubt else None),
        filtering=_native.text(lib.reflector_behaviour_text(report.filtering)),
    )


def _numeric(server: Server) -> Endpoint:
    if isinstance(server, Endpoint):
        return server
    if isinstance(server, str):
        return parse_endpoint(server)
    raise TypeError(f"a server is a str or an Endpoint, not {type(server).__name__}")


def _datagram(datagram: bytes | bytearray | memoryview) -> bytes:
    if isinstance(datagram, bytes):
        return datagram
    if isinstance(datagram, (bytearray, memoryview)):
        return bytes(datagram)
    raise TypeError(f"a datagram is bytes, not {type(datagram).__name__}")


class Request:
    """One QUERY (or FORWARD) on the caller's own socket. Send .message to
    .server (again on each retry), pass every datagram that arrives to
    .check(), and time retries with retry_wait(). Numeric servers only: it
    never blocks. One thread at a time."""

    def __init__(self, server: Server) -> None:
        self._c = CRequest()
        self._c.size = ctypes.sizeof(CRequest)
        endpoint = _numeric(server)
        c_server = endpoint._c()
        _check(_native.lib().reflector_request_start(ctypes.byref(self._c),
                                                     ctypes.byref(c_server)))
        self._server = endpoint

    @classmethod
    def forward(cls, server: Server, target: Server) -> Request:
        """A FORWARD asking server to tell target this socket's address. It
        does not refuse a target the reflector would drop: see
        forward_target_allowed()."""
        request = cls.__new__(cls)
        request._c = CRequest()
        request._c.size = ctypes.sizeof(CRequest)
        request._server = _numeric(server)
        c_server, c_target = request._server._c(), _numeric(target)._c()
        _check(_native.lib().reflector_forward_start(ctypes.byref(request._c),
                                                     ctypes.byref(c_server),
                                                     ctypes.byref(c_target)))
        return request

    @property
    def server(self) -> Endpoint:
        return self._server

    @property
    def message(self) -> bytes:
        """The bytes to send to the server."""
        return bytes(self._c.message)

    @property
    def answered(self) -> bool:
        return bool(self._c.answered)

    @property
    def ignored(self) -> Ignored:
        return Ignored._from_c(self._c.ignored)

    def check(self, datagram: bytes | bytearray | memoryview, source: Source) -> Endpoint | None:
        """The endpoint a received datagram carries when it answers this
        request (for a QUERY, the socket's own as the server saw it); None
        when it does not, and .ignored counts why."""
        data = _datagram(datagram)
        c_from = _source(source)._c()
        carried = CEndpoint()
        status = _native.lib().reflector_request_check(ctypes.byref(self._c), data, len(data),
                                                       ctypes.byref(c_from),
                                                       ctypes.byref(carried))
        if status == Status.NOT_ANSWER:
            return None
        _check(status)
        return Endpoint._from_c(carried)


def read_forward_reply(datagram: bytes | bytearray | memoryview, source: Source,
                       server: Server | None = None) -> Endpoint | None:
    """At a FORWARD's target: the requester's endpoint when the datagram is a
    FORWARD_REPLY (from server, when one is named), else None."""
    data = _datagram(datagram)
    c_from = _source(source)._c()
    c_server = _numeric(server)._c() if server is not None else None
    requester = CEndpoint()
    status = _native.lib().reflector_forward_reply_read(
        data, len(data), ctypes.byref(c_from),
        ctypes.byref(c_server) if c_server is not None else None, ctypes.byref(requester))
    if status == Status.NOT_ANSWER:
        return None
    _check(status)
    return Endpoint._from_c(requester)


class Query:
    """Non-blocking: a QUERY on a socket of its own. Wait until fileno() is
    readable or wait seconds have passed, then advance(): a Result once
    answered, None to wait again; Timeout or Refused when it ends without
    one. A name is resolved (blocking) before it starts; an Endpoint never
    blocks. close() frees it; so does leaving a with block."""

    def __init__(self, server: Server, options: Options | None = None) -> None:
        self._handle: int | None = None
        self._result: Result | None = None
        self.server = _server(server)
        c_server = self.server._c()
        c_options = _options(options)
        handle = ctypes.c_void_p()
        _check(_native.lib().reflector_query_start(ctypes.byref(c_server),
                                                   ctypes.byref(c_options),
                                                   ctypes.byref(handle)))
        self._handle = handle.value

    def _open(self) -> int:
        if self._handle is None:
            raise _bad("the query is closed")
        return self._handle

    def fileno(self) -> int:
        return int(_native.lib().reflector_query_fd(self._open()))

    @property
    def wait(self) -> float:
        """Seconds until the next deadline (0 once it has passed)."""
        return float(_native.lib().reflector_query_wait_ms(self._open())) / 1000

    def advance(self) -> Result | None:
        if self._result is not None:
            return self._result
        result = _new_result()
        status = _native.lib().reflector_query_advance(self._open(), ctypes.byref(result))
        if status == Status.PENDING:
            return None
        _check(status)
        self._result = Result._from_c(result)
        return self._result

    def close(self) -> None:
        handle, self._handle = self._handle, None
        if handle is not None:
            _native.lib().reflector_query_free(handle)

    def __enter__(self) -> Query:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        if getattr(self, "_handle", None) is not None:
            self.close()
