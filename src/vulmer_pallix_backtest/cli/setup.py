"""Where every command starts: the data root and the input are checked, and a command that
cannot run is refused with its reason and exit status before anything is written."""

from __future__ import annotations

import argparse
import contextlib
import os
import sys
import tempfile
import traceback
from typing import Callable, TypeVar

from .. import constant

_T = TypeVar("_T")

EXIT_FAILED = 1
EXIT_BAD_INPUT = 2
EXIT_INTERRUPTED = 130  # what a shell reports for a command ended by Ctrl-C


class InputError(Exception):
    """Bad input found before anything ran; exit status 2."""


class StrategyModuleFailed(Exception):
    """The strategy's own module raised while it was loaded; `__cause__` is its error."""


class Refused(Exception):
    """The command ends before it starts, with this exit status; the reason is printed."""

    def __init__(self, status: int) -> None:
        super().__init__(status)
        self.status = status


def unusable_data_root(root: str) -> str | None:
    """Why files cannot be written under `root`, or None. The folders that are missing are made
    and a file is written and removed, then the folders go again: the permission bits alone do
    not tell (root passes them, and some file systems refuse every new name), and the folders
    are made for good when the first file is written, after the run."""
    root = os.path.abspath(root)
    existing = root
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing):
        return f"--out {root}: {existing} is not a directory"
    if not os.access(existing, os.W_OK | os.X_OK):
        return f"--out {root}: {existing} is not writable"
    made: list[str] = []
    try:
        missing = root
        while missing != existing:
            made.append(missing)
            missing = os.path.dirname(missing)
        made.reverse()
        for index, folder in enumerate(made):
            try:
                os.mkdir(folder)
            except OSError as error:
                del made[index:]
                return f"--out {root}: cannot make {folder}: {error.strerror or error}"
        try:
            descriptor, probe = tempfile.mkstemp(prefix=".write-check-", dir=root)
        except OSError as error:
            return f"--out {root}: cannot write in {root}: {error.strerror or error}"
        os.close(descriptor)
        os.remove(probe)
        return None
    finally:
        for folder in reversed(made):
            with contextlib.suppress(OSError):
                os.rmdir(folder)


def unusable_file(path: str, option: str) -> str | None:
    """Why the file `path` cannot be written, or None; its folder must exist already."""
    path = os.path.abspath(path)
    folder = os.path.dirname(path)
    if os.path.isdir(path):
        return f"{option} {path}: is a directory"
    if not os.path.isdir(folder):
        return f"{option} {path}: the folder {folder} does not exist"
    if not os.access(folder, os.W_OK | os.X_OK):
        return f"{option} {path}: the folder {folder} is not writable"
    return None


def _unusable_out(args: argparse.Namespace) -> str | None:
    """Why the data root cannot take the run's files, checked before any tick is read."""
    # An empty --out would be the current folder, which nobody means.
    if args.out is not None and not args.out.strip():
        return "--out is empty: give the folder where the files go"
    return unusable_data_root(args.out or constant.BASIC_INFO.data_dir)


def print_strategy_error(error: BaseException) -> None:
    """The strategy's own traceback, once, on the error stream."""
    cause = error.__cause__ or error
    print("error: the strategy raised; nothing was written", file=sys.stderr)
    traceback.print_exception(type(cause), cause, cause.__traceback__, file=sys.stderr)


def set_up(args: argparse.Namespace, build: Callable[[], _T]) -> _T:
    """`build()` once the data root is known to be usable; a bad input or a strategy that cannot
    be loaded is reported and refused, and only then does the data root become the run's. Every
    command starts here."""
    problem = _unusable_out(args)
    if problem is not None:
        print(f"error: {problem}", file=sys.stderr)
        raise Refused(EXIT_BAD_INPUT)
    try:
        made = build()
    except InputError as error:
        print(f"error: {error}", file=sys.stderr)
        raise Refused(EXIT_BAD_INPUT) from None
    except StrategyModuleFailed as error:
        print_strategy_error(error)
        raise Refused(EXIT_FAILED) from None
    if args.out is not None:
        constant.BASIC_INFO.data_dir = args.out
    return made
