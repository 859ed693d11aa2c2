"""The blocking calls and Query against the namespace's reflectord."""

from __future__ import annotations

import asyncio
import select
import socket
import time

import pytest

import reflector
import reflector.aio
from conftest import FAMILIES, IPV4, IPV6, Service, bound_socket, own_endpoint
from reflector import Endpoint, Options

QUICK = Options(attempts=2, first_wait=0.05, longest_wait=0.1)


@pytest.mark.parametrize("family", FAMILIES)
@pytest.mark.parametrize("as_text", [True, False], ids=["name", "endpoint"])
def test_query(service: Service, family: int, as_text: bool) -> None:
    server = service.of(family)
    result = reflector.query(str(server) if as_text else server, options=QUICK)
    assert result.server == server
    # Asked from this host, the mapping is the library's socket itself.
    assert result.mapped.address == server.address and result.mapped.port > 0
    assert result.attempts == 1 and 0 < result.round_trip < 1
    assert result.ignored == reflector.Ignored()


@pytest.mark.parametrize("socket_family, server_family", [
    (socket.AF_INET, socket.AF_INET),
    (socket.AF_INET6, socket.AF_INET6),
    (socket.AF_INET6, socket.AF_INET),  # dual-stack socket, IPv4 server
])
@pytest.mark.parametrize("timeout", [None, 2.0], ids=["blocking", "with_timeout"])
def test_query_on_socket_reports_that_socket(service: Service, socket_family: int,
                                             server_family: int, timeout: float | None) -> None:
    address = "::" if socket_family != server_family else None
    with bound_socket(socket_family, address) as sock:
        sock.settimeout(timeout)  # a timeout makes the descriptor non-blocking
        result = reflector.query_on_socket(sock, service.of(server_family), QUICK)
        assert result.mapped.port == sock.getsockname()[1]
        assert result.mapped.address == service.of(server_family).address
        assert sock.gettimeout() == timeout


def test_query_on_socket_takes_text(service: Service) -> None:
    with bound_socket(socket.AF_INET) as sock:
        result = reflector.query_on_socket(sock, IPV4, QUICK)
        assert result.mapped == own_endpoint(sock)


def test_query_servers_answers_each_family(service: Service, silent: Endpoint) -> None:
    answers = reflector.query_servers([silent, service.ipv4, f"[{IPV6}]"], QUICK)
    assert answers.ipv4 is not None and answers.ipv4.server == service.ipv4
    assert answers.ipv4.mapped.address == IPV4
    assert answers.ipv6 is not None and answers.ipv6.mapped.address == IPV6
    assert not answers.disagreed_ipv4 and not answers.disagreed_ipv6

    answers = reflector.query_servers([service.ipv4], QUICK)
    assert answers.ipv4 is not None and answers.ipv6 is None


def test_nat_observe_without_a_nat(service: Service) -> None:
    report = reflector.nat_observe(service.ipv4, service.ipv4_other, QUICK)
    assert report.mapped_by_a == report.local
    assert report.mapped_by_b == report.local_towards_b
    assert report.translation == "none"
    assert report.control_from_a_arrived and report.forward_from_b_arrived
    assert report.filtering == "endpoint-independent"
    if report.mapping_doubt is None:
        assert report.mapping == "endpoint-independent"
    else:  # each route left from its own local address
        assert report.mapping == "inconclusive"
        assert report.local.address != report.local_towards_b.address


def _drive_query(server: Endpoint) -> reflector.Result:
    """Query in a plain select loop, as an application's event loop would."""
    with reflector.Query(server, QUICK) as pending:
        while True:
            select.select([pending.fileno()], [], [], pending.wait)
            result = pending.advance()
            if result is not None:
                return result


def _blocking(server: Endpoint) -> reflector.Result:
    return reflector.query(server, options=QUICK)


def _asyncio(server: Endpoint) -> reflector.Result:
    return asyncio.run(reflector.aio.query(server, QUICK))


DRIVERS = [_blocking, _drive_query, _asyncio]


@pytest.mark.parametrize("drive", DRIVERS, ids=lambda drive: drive.__name__.strip("_"))
def test_each_form_answers(service: Service, drive) -> None:
    assert drive(service.ipv6).mapped.address == IPV6


@pytest.mark.parametrize("drive", DRIVERS, ids=lambda drive: drive.__name__.strip("_"))
@pytest.mark.parametrize("where, error", [("closed", reflector.Refused),
                                          ("silent", reflector.Timeout)])
def test_no_server(request: pytest.FixtureRequest, drive, where: str, error: type) -> None:
    server = request.getfixturevalue(where)
    started = time.monotonic()
    with pytest.raises(error) as raised:
        drive(server)
    assert raised.value.status in (reflector.Status.REFUSED, reflector.Status.TIMEOUT)
    # Two sends, 50 ms and 100 ms apart: the options' schedule, not a default.
    assert time.monotonic() - started < 1.0


@pytest.mark.parametrize("server", ["[2001:db8::1", "192.0.2.1:99999", "", "a" * 300,
                                    "192.0.2.1\0evil"])
def test_query_bad_names(service: Service, server: str) -> None:
    with pytest.raises(reflector.BadName):
        reflector.query(server, options=QUICK)


def test_query_family_refusals(service: Service) -> None:
    with pytest.raises(reflector.BadArgument):
        reflector.query(IPV4, family=12345, options=QUICK)
    with pytest.raises(reflector.ReflectorError):
        reflector.query(IPV4, family=socket.AF_INET6, options=QUICK)
    with bound_socket(socket.AF_INET) as sock, pytest.raises(reflector.ReflectorError):
        reflector.query_on_socket(sock, service.ipv6, QUICK)
    tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    with tcp, pytest.raises(reflector.BadArgument):
        reflector.query_on_socket(tcp, service.ipv4, QUICK)
