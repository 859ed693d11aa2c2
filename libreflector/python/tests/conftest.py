"""The package against a real reflectord, in a network namespace that this
test process makes for itself: port 1213 is its own and nothing leaves."""

from __future__ import annotations

import ctypes
import os
import socket
import subprocess
import tempfile
import time
from collections.abc import Iterator
from dataclasses import dataclass

import pytest

import reflector

CLONE_NEWNET = 0x40000000
IPV4 = "192.0.2.1"
IPV4_OTHER = "192.0.2.2"
IPV6 = "2001:db8::2"


@dataclass(frozen=True)
class Service:
    ipv4: reflector.Endpoint
    ipv4_other: reflector.Endpoint
    ipv6: reflector.Endpoint

    def of(self, family: int) -> reflector.Endpoint:
        return self.ipv4 if family == socket.AF_INET else self.ipv6


def _enter_fresh_namespace() -> str:
    """Empty on success, else why not."""
    if os.geteuid() != 0:
        return "needs root for a network namespace of its own"
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(CLONE_NEWNET) != 0:
        return f"unshare(CLONE_NEWNET): {os.strerror(ctypes.get_errno())}"
    for command in (["ip", "link", "set", "lo", "up"],
                    ["ip", "addr", "add", f"{IPV4}/32", "dev", "lo"],
                    ["ip", "addr", "add", f"{IPV4_OTHER}/32", "dev", "lo"],
                    ["ip", "-6", "addr", "add", f"{IPV6}/128", "dev", "lo", "nodad"]):
        subprocess.run(command, check=True)
    return ""


def _wait_until_answering(process: subprocess.Popen[bytes], log: str) -> None:
    probe = reflector.Endpoint(IPV4, reflector.SERVICE_PORT)
    quick = reflector.Options(attempts=1, first_wait=0.1)
    give_up = time.monotonic() + 10
    while time.monotonic() < give_up:
        if process.poll() is not None:
            pytest.fail(f"reflectord ended with {process.returncode}: {open(log).read()}")
        try:
            reflector.query(probe, options=quick)
            return
        except (reflector.Refused, reflector.Timeout):
            time.sleep(0.05)
    pytest.fail("reflectord did not answer within 10 s")


@pytest.fixture(scope="session")
def service() -> Iterator[Service]:
    program = os.environ.get("REFLECTORD")
    if not program:
        pytest.skip("REFLECTORD names no reflectord to test against (ctest sets it)")
    problem = _enter_fresh_namespace()
    if problem:
        pytest.skip(problem)
    with tempfile.NamedTemporaryFile(prefix="reflectord-", suffix=".log") as log:
        process = subprocess.Popen([program], stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=subprocess.STDOUT)
        try:
            _wait_until_answering(process, log.name)
            yield Service(reflector.Endpoint(IPV4, reflector.SERVICE_PORT),
                          reflector.Endpoint(IPV4_OTHER, reflector.SERVICE_PORT),
                          reflector.Endpoint(IPV6, reflector.SERVICE_PORT))
        finally:
            process.terminate()
            status = process.wait(timeout=20)
        assert status == 0, f"reflectord stopped with {status}: {open(log.name).read()}"


FAMILIES = [pytest.param(socket.AF_INET, id="ipv4"), pytest.param(socket.AF_INET6, id="ipv6")]


def bound_socket(family: int, address: str | None = None) -> socket.socket:
    """A UDP socket of the test's own on an ephemeral port."""
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((address or (IPV4 if family == socket.AF_INET else IPV6), 0))
    return sock


def own_endpoint(sock: socket.socket) -> reflector.Endpoint:
    name = sock.getsockname()
    return reflector.Endpoint(name[0], name[1])


@pytest.fixture
def silent(service: Service) -> Iterator[reflector.Endpoint]:
    """An address that receives and never answers."""
    with bound_socket(socket.AF_INET) as sock:
        yield own_endpoint(sock)


@pytest.fixture
def closed(service: Service) -> reflector.Endpoint:
    """A port nothing listens on: its host says so."""
    with bound_socket(socket.AF_INET) as sock:
        return own_endpoint(sock)
