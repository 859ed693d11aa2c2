#!/usr/bin/env python3
"""query.py with asyncio: the query waits on the event loop, beside whatever
else the program does.

    python3 query_async.py 192.0.2.1
"""

import asyncio
import sys

import reflector
import reflector.aio


async def main(server: str) -> int:
    try:
        result = await asyncio.wait_for(reflector.aio.query(server), timeout=10)
    except reflector.ReflectorError as error:
        print(f"query_async.py: {server}: {error}", file=sys.stderr)
        return 1
    print(f"{result.mapped} (asked {result.server}, {result.round_trip * 1000:.1f} ms)")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: query_async.py SERVER", file=sys.stderr)
        sys.exit(2)
    sys.exit(asyncio.run(main(sys.argv[1])))
