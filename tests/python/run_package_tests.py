#!/usr/bin/python3
"""Installs the Python package from the tree into a fresh virtual environment
in the build tree, offline, and runs its tests under pytest against the
built library and reflectord. Exit status 77: skipped, and why is printed."""

from __future__ import annotations

import argparse
import os
import shutil
import subprocess
import sys
import venv

SKIPPED = 77


def main() -> int:
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True, help="the package's tree")
    parser.add_argument("--work", required=True, help="a directory of the build tree")
    parser.add_argument("--library", required=True, help="the built libreflector.so.1")
    parser.add_argument("--reflectord", required=True)
    parser.add_argument("--version", required=True, help="the project's version")
    arguments = parser.parse_args()
    for name in ("package", "work", "library", "reflectord"):
        setattr(arguments, name, os.path.abspath(getattr(arguments, name)))

    if os.geteuid() != 0:
        print("SKIP: the Python package's tests need root for a network namespace of their own")
        return SKIPPED
    try:
        __import__("pytest")  # the venv sees the system's
    except ImportError:
        print("SKIP: no pytest for /usr/bin/python3 (Debian: python3-pytest)")
        return SKIPPED

    # The package is built from a copy, so that pip leaves nothing in the tree.
    shutil.rmtree(arguments.work, ignore_errors=True)
    source = os.path.join(arguments.work, "package")
    shutil.copytree(arguments.package, source, ignore=shutil.ignore_patterns(
        "__pycache__", "*.egg-info", "build", ".pytest_cache"))
    environment_dir = os.path.join(arguments.work, "venv")
    venv.create(environment_dir, system_site_packages=True, with_pip=False)
    python = os.path.join(environment_dir, "bin", "python")
    subprocess.run([python, "-m", "pip", "install", "--quiet", "--disable-pip-version-check",
                    "--no-build-isolation", "--no-index", "--no-deps", source], check=True)

    # The package is released with the project: one version for both.
    installed = subprocess.run([python, "-c", "import importlib.metadata as m, reflector;"
                                "print(m.version('reflector'), reflector.__version__)"],
                               capture_output=True, text=True, check=True).stdout.split()
    if installed != [arguments.version, arguments.version]:
        print(f"the package says version {installed}, the project {arguments.version}")
        return 1

    environment = dict(os.environ, REFLECTOR_LIBRARY=arguments.library,
                       REFLECTORD=arguments.reflectord, PYTHONDONTWRITEBYTECODE="1")
    tests = os.path.join(arguments.package, "tests")
    return subprocess.run([python, "-m", "pytest", "-q", "-p", "no:cacheprovider",
                           "--rootdir", arguments.package, tests],
                          env=environment, cwd=arguments.work).returncode


if __name__ == "__main__":
    sys.exit(main())
