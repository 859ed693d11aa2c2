"""Ask a reflector which transport address it saw you from.

Over the reflector C library (libreflector.so.1, or the path in
$REFLECTOR_LIBRARY), loaded on first use: a call raises LibraryNotFound, an
OSError, when it cannot be loaded.

Blocking: query(), query_on_socket() on a socket of your own,
query_servers() for several servers and both families, nat_observe().
On your own socket without blocking: Request, with retry_wait() as the
schedule. Non-blocking with a socket of the library's: Query. asyncio:
reflector.aio.
"""

from ._core import (
    MESSAGE_SIZE,
    SERVICE_PORT,
    Answers,
    BadArgument,
    BadName,
    Endpoint,
    Ignored,
    NatReport,
    Options,
    Query,
    ReflectorError,
    Refused,
    Request,
    Result,
    Status,
    SystemFailure,
    Timeout,
    forward_target_allowed,
    library_version,
    nat_observe,
    parse_endpoint,
    query,
    query_on_socket,
    query_servers,
    read_forward_reply,
    resolve,
    retry_wait,
)
from ._native import LibraryNotFound

__version__ = "0.5.0"

__all__ = [
    "MESSAGE_SIZE",
    "SERVICE_PORT",
    "Answers",
    "BadArgument",
    "BadName",
    "Endpoint",
    "Ignored",
    "LibraryNotFound",
    "NatReport",
    "Options",
    "Query",
    "ReflectorError",
    "Refused",
    "Request",
    "Result",
    "Status",
    "SystemFailure",
    "Timeout",
    "forward_target_allowed",
    "library_version",
    "nat_observe",
    "parse_endpoint",
    "query",
    "query_on_socket",
    "query_servers",
    "read_forward_reply",
    "resolve",
    "retry_wait",
]
