"""The C library through ctypes: its structs, its prototypes, and loading it.

The library is loaded on first use, not on import, so that a program can
import the package (for its types, or to print a helpful message) on a host
where the library is missing.
"""

from __future__ import annotations

import ctypes
import ctypes.util
import os
import threading
from ctypes import (
    POINTER,
    Structure,
    c_char_p,
    c_double,
    c_int,
    c_size_t,
    c_uint8,
    c_uint16,
    c_uint32,
    c_uint64,
    c_void_p,
)

MESSAGE_SIZE = 40


class LibraryNotFound(OSError):
    """The reflector C library could not be loaded (or lacks a function)."""


class CEndpoint(Structure):
    _fields_ = [("address", c_uint8 * 16), ("port", c_uint16)]


class COptions(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("attempts", c_uint32),
        ("first_wait_ms", c_uint32),
        ("longest_wait_ms", c_uint32),
    ]


class CIgnored(Structure):
    _fields_ = [
        ("not_reply", c_uint64),
        ("other_source", c_uint64),
        ("other_transaction", c_uint64),
        ("other_length", c_uint64),
        ("late", c_uint64),
    ]


class CRequest(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("type", c_uint16),
        ("answered", c_uint8),
        ("reserved", c_uint8),
        ("server", CEndpoint),
        ("message", c_uint8 * MESSAGE_SIZE),
        ("ignored", CIgnored),
    ]


class CResult(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("attempts", c_uint32),
        ("server", CEndpoint),
        ("mapped", CEndpoint),
        ("round_trip_ms", c_double),
        ("ignored", CIgnored),
    ]


class CAnswers(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("have_ipv4", c_uint8),
        ("have_ipv6", c_uint8),
        ("disagreed_ipv4", c_uint8),
        ("disagreed_ipv6", c_uint8),
        ("ipv4", CResult),
        ("ipv6", CResult),
    ]


class CNatReport(Structure):
    _fields_ = [
        ("size", c_uint32),
        ("local", CEndpoint),
        ("local_towards_b", CEndpoint),
        ("mapped_by_a", CEndpoint),
        ("mapped_by_b", CEndpoint),
        ("forward_from_b_arrived", c_uint8),
        ("control_from_a_arrived", c_uint8),
        ("translation", c_uint8),
        ("mapping", c_uint8),
        ("mapping_doubt", c_uint8),
        ("filtering", c_uint8),
    ]


_E = POINTER(CEndpoint)
_O = POINTER(COptions)

# name: (result type, argument types)
_PROTOTYPES: dict[str, tuple[object, list[object]]] = {
    "reflector_status_text": (c_char_p, [c_int]),
    "reflector_last_error": (c_char_p, []),
    "reflector_version": (c_char_p, []),
    "reflector_endpoint_parse": (c_int, [c_char_p, c_uint16, _E]),
    "reflector_endpoint_resolve": (c_int, [c_char_p, c_uint16, c_int, _E, c_size_t,
                                           POINTER(c_size_t)]),
    "reflector_forward_target_allowed": (c_int, [_E]),
    "reflector_options_init": (None, [_O]),
    "reflector_retry_wait_ms": (c_uint32, [_O, c_uint32]),
    "reflector_request_start": (c_int, [POINTER(CRequest), _E]),
    "reflector_forward_start": (c_int, [POINTER(CRequest), _E, _E]),
    "reflector_request_check": (c_int, [POINTER(CRequest), c_char_p, c_size_t, _E, _E]),
    "reflector_forward_reply_read": (c_int, [c_char_p, c_size_t, _E, _E, _E]),
    "reflector_query_endpoint": (c_int, [_E, _O, POINTER(CResult)]),
    "reflector_query_name": (c_int, [c_char_p, c_int, _O, POINTER(CResult)]),
    "reflector_query_on_socket": (c_int, [c_int, _E, _O, POINTER(CResult)]),
    "reflector_query_servers": (c_int, [_E, c_size_t, _O, POINTER(CAnswers)]),
    "reflector_query_start": (c_int, [_E, _O, POINTER(c_void_p)]),
    "reflector_query_fd": (c_int, [c_void_p]),
    "reflector_query_wait_ms": (c_uint32, [c_void_p]),
    "reflector_query_advance": (c_int, [c_void_p, POINTER(CResult)]),
    "reflector_query_free": (None, [c_void_p]),
    "reflector_nat_observe": (c_int, [_E, _E, _O, POINTER(CNatReport)]),
    "reflector_translation_text": (c_char_p, [c_int]),
    "reflector_behaviour_text": (c_char_p, [c_int]),
    "reflector_mapping_doubt_text": (c_char_p, [c_int]),
}

_lock = threading.Lock()
_library: ctypes.CDLL | None = None


def library_name() -> str:
    """Where the library is looked for: $REFLECTOR_LIBRARY, else the system's."""
    configured = os.environ.get("REFLECTOR_LIBRARY")
    if configured:
        return configured
    return ctypes.util.find_library("reflector") or "libreflector.so.1"


def _load() -> ctypes.CDLL:
    name = library_name()
    try:
        library = ctypes.CDLL(name)
    except OSError as error:
        raise LibraryNotFound(f"cannot load the reflector library {name}: {error}") from None
    for function, (restype, argtypes) in _PROTOTYPES.items():
        try:
            entry = getattr(library, function)
        except AttributeError:
            raise LibraryNotFound(
                f"the reflector library {name} has no {function}: too old or not it"
            ) from None
        entry.restype = restype
        entry.argtypes = argtypes
    return library


def lib() -> ctypes.CDLL:
    """The loaded library; raises LibraryNotFound with a one-line message."""
    global _library
    if _library is None:
        with _lock:
            if _library is None:
                _library = _load()
    return _library


def text(raw: bytes | None) -> str:
    return raw.decode("utf-8", "replace") if raw else ""
