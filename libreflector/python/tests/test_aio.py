"""The asyncio forms: concurrent queries on one loop, cancellation, and the
caller's own non-blocking socket."""

from __future__ import annotations

import asyncio
import os
import socket

import pytest

import reflector
import reflector.aio
from conftest import FAMILIES, Service, bound_socket, own_endpoint
from reflector import Endpoint, Options

QUICK = Options(attempts=2, first_wait=0.05, longest_wait=0.1)


def _open_descriptors() -> int:
    return len(os.listdir("/proc/self/fd"))


def test_concurrent_queries(service: Service) -> None:
    async def ask_all() -> list[reflector.Result]:
        servers = [service.ipv4, service.ipv6, str(service.ipv4), service.ipv6] * 2
        return await asyncio.gather(*(reflector.aio.query(s, QUICK) for s in servers))

    results = asyncio.run(ask_all())
    assert len({r.mapped for r in results}) == len(results)  # one socket each
    assert [r.mapped.address for r in results[:2]] == [service.ipv4.address,
                                                       service.ipv6.address]


def test_cancelling_frees_the_query(service: Service, silent: Endpoint) -> None:
    async def cancel_one() -> None:
        loop = asyncio.get_running_loop()
        readers = len(loop._selector.get_map())  # type: ignore[attr-defined]
        task = asyncio.create_task(reflector.aio.query(silent, Options(first_wait=30)))
        await asyncio.sleep(0.05)
        assert len(loop._selector.get_map()) == readers + 1  # type: ignore[attr-defined]
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert len(loop._selector.get_map()) == readers  # type: ignore[attr-defined]

    before = _open_descriptors()
    asyncio.run(cancel_one())
    assert _open_descriptors() == before


@pytest.mark.parametrize("family", FAMILIES)
def test_query_on_own_socket(service: Service, family: int) -> None:
    with bound_socket(family) as sock, bound_socket(family) as other:
        sock.setblocking(False)
        # Already waiting when the query starts: read, passed over, counted.
        other.sendto(b"not a reply", sock.getsockname())

        result = asyncio.run(reflector.aio.query_on_socket(sock, service.of(family), QUICK))
        assert result.mapped == own_endpoint(sock)
        assert result.server == service.of(family) and result.attempts == 1
        assert result.ignored.not_reply == 1


def test_query_on_own_socket_times_out(silent: Endpoint) -> None:
    with bound_socket(socket.AF_INET) as sock:
        sock.setblocking(False)
        with pytest.raises(reflector.Timeout):
            asyncio.run(reflector.aio.query_on_socket(sock, silent, QUICK))
        sock.setblocking(True)
        with pytest.raises(reflector.BadArgument):
            asyncio.run(reflector.aio.query_on_socket(sock, silent, QUICK))
