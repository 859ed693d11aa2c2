#!/usr/bin/env python3
"""Asks a reflector how it sees this host: its address and port outside any NAT.

    python3 query.py 192.0.2.1        (port 1213 unless given: [2001:db8::1]:5000)
"""

import socket
import sys

import reflector


def main() -> int:
    if len(sys.argv) != 2:
        print("usage: query.py SERVER", file=sys.stderr)
        return 2
    server = sys.argv[1]
    try:
        # The library's own socket...
        result = reflector.query(server, options=reflector.Options(attempts=3, first_wait=0.5))
        print(f"{result.mapped} (asked {result.server}, {result.round_trip * 1000:.1f} ms)")
        # ...and one of ours, as a program about to use it for its own traffic would.
        with socket.socket(result.server.family, socket.SOCK_DGRAM) as sock:
            mine = reflector.query_on_socket(sock, result.server)
            print(f"{mine.mapped} for our own socket")
    except reflector.ReflectorError as error:
        print(f"query.py: {server}: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
