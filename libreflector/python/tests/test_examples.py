"""The Python examples run as a reader would run them."""

from __future__ import annotations

import pathlib
import subprocess
import sys

import pytest

from conftest import IPV4, Service

EXAMPLES = pathlib.Path(__file__).resolve().parents[3] / "examples" / "python"


@pytest.mark.parametrize("program", ["query.py", "query_async.py"])
def test_example(service: Service, program: str) -> None:
    run = subprocess.run([sys.executable, str(EXAMPLES / program), IPV4],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert f"{IPV4}:" in run.stdout

    run = subprocess.run([sys.executable, str(EXAMPLES / program), "[2001:db8::1"],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode != 0 and run.stderr.count("\n") == 1, run.stderr
