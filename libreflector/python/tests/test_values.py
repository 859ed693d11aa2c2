"""Endpoints, options and the retry schedule through the library, and input
it must refuse with an exception rather than take or crash on."""

from __future__ import annotations

import os
import socket
import subprocess
import sys

import pytest

import reflector
from reflector import BadArgument, BadName, Endpoint, Options


@pytest.mark.parametrize("text, expected", [
    ("192.0.2.1", Endpoint("192.0.2.1", 1213)),
    ("192.0.2.1:5000", Endpoint("192.0.2.1", 5000)),
    ("2001:db8::1", Endpoint("2001:db8::1", 1213)),
    ("[2001:db8::1]:5000", Endpoint("2001:db8::1", 5000)),
    ("::ffff:192.0.2.7", Endpoint("192.0.2.7", 1213)),
])
def test_parse_endpoint(text: str, expected: Endpoint) -> None:
    parsed = reflector.parse_endpoint(text)
    assert parsed == expected
    assert str(parsed) == str(expected)


def test_endpoint_text_and_mapped_form() -> None:
    assert str(Endpoint("::ffff:192.0.2.1", 5000)) == "192.0.2.1:5000"
    assert Endpoint("::ffff:192.0.2.1", 5000) == Endpoint("192.0.2.1", 5000)
    assert str(Endpoint("2001:db8:0::1", 5000)) == "[2001:db8::1]:5000"
    assert Endpoint("192.0.2.1", 5000).sockaddr(socket.AF_INET6) == ("::ffff:192.0.2.1", 5000, 0, 0)


@pytest.mark.parametrize("call, error", [
    (lambda: reflector.parse_endpoint(""), BadName),
    (lambda: reflector.parse_endpoint("192.0.2.1:"), BadName),
    (lambda: reflector.parse_endpoint("192.0.2.1:70000"), BadName),
    (lambda: reflector.parse_endpoint("[2001:db8::1"), BadName),
    (lambda: reflector.parse_endpoint("2001:db8::1]:5000"), BadName),
    (lambda: reflector.parse_endpoint("reflector.example"), BadName),  # never resolved
    (lambda: reflector.parse_endpoint("192.0.2.1\0:5000"), BadName),
    (lambda: reflector.parse_endpoint("\udcff"), BadName),
    (lambda: reflector.parse_endpoint("x" * 100_000), BadName),
    (lambda: reflector.parse_endpoint("192.0.2.1", default_port=70000), BadArgument),
    (lambda: reflector.resolve("192.0.2.1", family=12345), BadArgument),
    (lambda: reflector.query(Endpoint("192.0.2.1", 1213), family=socket.AF_INET6), BadArgument),
    (lambda: Endpoint("192.0.2.1", 65536), BadArgument),
    (lambda: Endpoint("192.0.2.1", -1), BadArgument),
    (lambda: Endpoint("reflector.example", 1213), BadArgument),
    (lambda: Endpoint("fe80::1%lo", 1213), BadArgument),  # no scope on the wire
    (lambda: Options(attempts=0), BadArgument),
    (lambda: Options(first_wait=0), BadArgument),
    (lambda: Options(longest_wait=float("nan")), BadArgument),
    (lambda: Options(first_wait=1e12), BadArgument),
    (lambda: reflector.retry_wait(0), BadArgument),
    (lambda: reflector.query_servers([]), BadArgument),
    (lambda: reflector.Request("192.0.2.1").check(b"", ("192.0.2.1", 1213, 0)), TypeError),
], ids=lambda value: None if callable(value) else value.__name__)
def test_bad_input_raises(call, error) -> None:
    with pytest.raises(error) as raised:
        call()
    if isinstance(raised.value, reflector.ReflectorError):
        assert str(raised.value)  # the library's message, or ours
        assert "\n" not in str(raised.value)


def test_retry_schedule_in_seconds() -> None:
    # The schedule itself is the C library's; here, only its units and ends.
    options = Options(attempts=3, first_wait=0.25, longest_wait=0.75)
    assert [reflector.retry_wait(n, options) for n in (1, 2, 3, 4)] == [0.25, 0.5, 0.75, None]
    assert reflector.retry_wait(2**40, options) is None


def test_forward_target_allowed_passes_the_verdict_on() -> None:
    # The filter's table is tested beside the filter; this is the binding.
    assert reflector.forward_target_allowed("192.0.2.1:5000") is True
    assert reflector.forward_target_allowed("[fe80::1]:5000") is False


def test_missing_library_fails_on_use_not_on_import(tmp_path) -> None:
    program = ("import reflector\n"
               "try:\n"
               "    reflector.parse_endpoint('192.0.2.1')\n"
               "except reflector.LibraryNotFound as error:\n"
               "    assert isinstance(error, OSError)\n"
               "    print(error)\n")
    environment = dict(os.environ, REFLECTOR_LIBRARY=str(tmp_path / "libreflector.so.1"))
    run = subprocess.run([sys.executable, "-c", program], env=environment,
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.count("\n") == 1 and str(tmp_path) in run.stdout
