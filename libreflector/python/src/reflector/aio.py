"""asyncio forms of the queries: no threads wait, and cancelling a query
closes what it opened."""

from __future__ import annotations

import asyncio
import socket
from typing import Any, cast

from ._core import (
    BadArgument,
    Endpoint,
    Options,
    Query,
    ReflectorError,
    Refused,
    Request,
    Result,
    Server,
    Status,
    SystemFailure,
    Timeout,
    parse_endpoint,
    resolve,
    retry_wait,
)

__all__ = ["query", "query_on_socket"]

_LARGEST_DATAGRAM = 65535


async def _endpoint(server: Server, family: int = 0) -> Endpoint:
    if isinstance(server, Endpoint):
        return server
    if not isinstance(server, str):
        raise TypeError(f"a server is a str or an Endpoint, not {type(server).__name__}")
    try:
        return parse_endpoint(server)
    except ValueError:
        pass
    # A host name: looked up in the loop's executor, as asyncio does its own.
    loop = asyncio.get_running_loop()
    return (await loop.run_in_executor(None, resolve, server, 1213, family))[0]


async def query(server: Server, options: Options | None = None) -> Result:
    """Asks one server from a socket of the library's own (a Query), waiting
    on the loop for its descriptor or its deadline."""
    endpoint = await _endpoint(server)
    loop = asyncio.get_running_loop()
    with Query(endpoint, options) as pending:
        fd = pending.fileno()
        while True:
            woken: asyncio.Future[None] = loop.create_future()

            def wake(future: asyncio.Future[None] = woken) -> None:
                if not future.done():
                    future.set_result(None)

            loop.add_reader(fd, wake)
            deadline = loop.call_later(pending.wait, wake)
            try:
                await woken
            finally:
                deadline.cancel()
                loop.remove_reader(fd)
            result = pending.advance()
            if result is not None:
                return result


async def query_on_socket(sock: socket.socket, server: Server,
                          options: Options | None = None) -> Result:
    """The mapping of the caller's own non-blocking UDP socket. Datagrams
    that arrive meanwhile and are not the answer are read and dropped."""
    if sock.family not in (socket.AF_INET, socket.AF_INET6) or sock.type != socket.SOCK_DGRAM:
        raise BadArgument(Status.ARGUMENT, "the socket is not an AF_INET or AF_INET6 datagram socket")
    if sock.gettimeout() != 0:
        raise BadArgument(Status.ARGUMENT, "the socket must be non-blocking for asyncio")
    endpoint = await _endpoint(server, socket.AF_INET if sock.family == socket.AF_INET else 0)
    destination = endpoint.sockaddr(sock.family)
    request = Request(endpoint)
    loop = asyncio.get_running_loop()
    attempt = 1
    try:
        while (wait := retry_wait(attempt, options)) is not None:
            sent = loop.time()
            await loop.sock_sendto(sock, request.message, destination)
            deadline = sent + wait
            while (remaining := deadline - loop.time()) > 0:
                try:
                    async with asyncio.timeout(remaining):
                        received = await loop.sock_recvfrom(sock, _LARGEST_DATAGRAM)
                        datagram, source = cast("tuple[bytes, tuple[Any, ...]]", received)
                except TimeoutError:
                    break
                mapped = request.check(datagram, source)
                if mapped is not None:
                    return Result(endpoint, mapped, attempt, loop.time() - sent, request.ignored)
            attempt += 1
    except ReflectorError:
        raise
    except ConnectionRefusedError as error:
        raise Refused(Status.REFUSED, f"{endpoint}: {error.strerror or error}") from error
    except OSError as error:
        raise SystemFailure(Status.SYSTEM, f"{endpoint}: {error}") from error
    raise Timeout(Status.TIMEOUT, f"{endpoint} did not answer {attempt - 1} attempts")
