"""Request on sockets the test owns: the genuine reply counts, forgeries and
repeats are passed over and counted by reason."""

from __future__ import annotations

import socket

import pytest

import reflector
from conftest import FAMILIES, IPV4, Service, bound_socket, own_endpoint
from reflector import Endpoint, Request


def _exchange(sock: socket.socket, server: Endpoint, message: bytes) -> tuple[bytes, tuple]:
    sock.settimeout(2)
    sock.sendto(message, server.sockaddr(sock.family))
    return sock.recvfrom(2048)


def _forgeries(genuine: bytes, other_reply: bytes, longer_reply: bytes, request: bytes):
    # (what is sent, from the server's address or not, the counter it lands in)
    return [
        (genuine, False, "other_source"),
        (other_reply, True, "other_transaction"),
        (longer_reply, True, "other_length"),
        (request, True, "not_reply"),
        (genuine[:39], True, "not_reply"),
        (b"", True, "not_reply"),
    ]


@pytest.mark.parametrize("family", FAMILIES)
def test_only_the_answer_counts(service: Service, family: int) -> None:
    server = service.of(family)
    with bound_socket(family) as client, bound_socket(family) as forger, \
            bound_socket(family) as helper:
        request = Request(server)
        assert len(request.message) == reflector.MESSAGE_SIZE and not request.answered
        genuine, source = _exchange(client, server, request.message)
        # Real replies to other requests, to forge with.
        other_reply, _ = _exchange(helper, server, Request(server).message)
        longer_reply, _ = _exchange(helper, server, request.message + b"tail")

        expected: dict[str, int] = {}
        for datagram, from_server, counter in _forgeries(genuine, other_reply, longer_reply,
                                                         request.message):
            sender = helper if from_server else forger
            # From the server's address: a datagram the test hands over as
            # the server's; from elsewhere: one that really arrived.
            if from_server:
                assert request.check(datagram, source) is None
            else:
                sender.sendto(datagram, client.getsockname())
                received, forged_source = client.recvfrom(2048)
                assert request.check(received, forged_source) is None
            expected[counter] = expected.get(counter, 0) + 1
            assert not request.answered

        assert request.check(genuine, source) == own_endpoint(client)
        assert request.answered
        assert request.check(genuine, Endpoint(server.address, server.port)) is None
        expected["late"] = 1
        assert request.ignored == reflector.Ignored(**expected)


@pytest.mark.parametrize("requester_family", FAMILIES)
def test_forward_reaches_the_target(service: Service, requester_family: int) -> None:
    server = service.of(requester_family)
    with bound_socket(requester_family) as requester, bound_socket(requester_family) as target:
        target_endpoint = own_endpoint(target)
        assert reflector.forward_target_allowed(target_endpoint)
        request = Request.forward(server, target_endpoint)
        requester.sendto(request.message, server.sockaddr())
        target.settimeout(2)
        datagram, source = target.recvfrom(2048)
        assert reflector.read_forward_reply(datagram, source) == own_endpoint(requester)
        assert reflector.read_forward_reply(datagram, source, server) == own_endpoint(requester)
        assert reflector.read_forward_reply(datagram, source, Endpoint(IPV4, 9)) is None
        assert reflector.read_forward_reply(datagram[:-1], source) is None
