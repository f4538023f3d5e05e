"""Turns the paths the user gives (files, zip archives, folders, glob patterns) into the files
to read, and their bytes into text."""

from __future__ import annotations

import glob
import os
import zipfile
from dataclasses import dataclass
from typing import Callable

from .errors import TicksFileError

CSV_EXTENSIONS = (".csv", ".txt")
PARQUET_EXTENSIONS = (".parquet", ".pq")
ZIP_EXTENSIONS = (".zip",)
TICK_EXTENSIONS = CSV_EXTENSIONS + PARQUET_EXTENSIONS + ZIP_EXTENSIONS


@dataclass(frozen=True)
class Source:
    """One file of ticks: `name` is how messages call it (a member of a zip archive is named
    after the archive); `read` gives its bytes."""

    name: str
    path: str
    member: str | None = None

    @property
    def is_csv(self) -> bool:
        return _extension(self.member or self.path) in CSV_EXTENSIONS

    def read(self) -> bytes:
        try:
            if self.member is None:
                with open(self.path, "rb") as file:
                    return file.read()
            with zipfile.ZipFile(self.path) as archive:
                return archive.read(self.member)
        except (OSError, zipfile.BadZipFile) as error:
            raise TicksFileError(f"{self.name}: cannot be read: {error}") from error


def _extension(path: str) -> str:
    return os.path.splitext(path)[1].lower()


def _zip_members(path: str) -> list[Source]:
    try:
        with zipfile.ZipFile(path) as archive:
            names = sorted(
                info.filename
                for info in archive.infolist()
                if not info.is_dir() and _extension(info.filename) in CSV_EXTENSIONS
            )
    except (zipfile.BadZipFile, OSError) as error:
        raise TicksFileError(f"{path}: is not a zip archive that can be read ({error})") from error
    if not names:
        raise TicksFileError(f"{path}: the zip archive holds no .csv file")
    return [Source(f"{path}/{name}", path, name) for name in names]


def _file(path: str) -> list[Source]:
    extension = _extension(path)
    if extension in ZIP_EXTENSIONS:
        return _zip_members(path)
    if extension in CSV_EXTENSIONS + PARQUET_EXTENSIONS:
        return [Source(path, path)]
    raise TicksFileError(f"{path}: unknown kind of file; give a .csv, .parquet or .zip file")


def _folder(path: str) -> list[Source]:
    names = sorted(
        name
        for name in os.listdir(path)
        if _extension(name) in TICK_EXTENSIONS and os.path.isfile(os.path.join(path, name))
    )
    if not names:
        raise TicksFileError(f"{path}: is a directory with no .csv, .parquet or .zip file in it")
    return [source for name in names for source in _file(os.path.join(path, name))]


def expand(paths: list[str]) -> list[Source]:
    """Every file to read, in the order given; a folder and a pattern in the order of names."""
    if not paths:
        raise TicksFileError("no ticks file given")
    sources: list[Source] = []
    for path in paths:
        if os.path.isdir(path):
            sources.extend(_folder(path))
        elif os.path.isfile(path):
            sources.extend(_file(path))
        elif glob.has_magic(path):
            matches = sorted(glob.glob(path))
            if not matches:
                raise TicksFileError(f"{path}: no file matches this pattern")
            for match in matches:
                sources.extend(_folder(match) if os.path.isdir(match) else _file(match))
        else:
            raise TicksFileError(f"{path}: no such file or directory")
    return sources


def _line_of(data: bytes, offset: int) -> int:
    return data.count(b"\n", 0, offset) + 1


def decode(
    data: bytes,
    name: str,
    encoding: str | None,
    accept_big5: Callable[[str], bool] = lambda text: False,
) -> str:
    """The text of a file: in `encoding` when given, else UTF-8 (with or without a byte-order
    mark). Without `encoding`, Big5 text is accepted only where `accept_big5` recognises it
    (the exchange's files by their header); elsewhere the message suggests the option."""
    if encoding:
        try:
            return data.decode(encoding)
        except LookupError:
            raise TicksFileError(f"--encoding {encoding}: unknown encoding") from None
        except UnicodeDecodeError as error:
            line = _line_of(data, error.start)
            raise TicksFileError(
                f"{name}: line {line}: byte 0x{data[error.start]:02x} is not {encoding} text"
            ) from None
    try:
        return data.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        line = _line_of(data, error.start)
        byte = data[error.start]
        try:
            text = data.decode("cp950")
        except UnicodeDecodeError:
            raise TicksFileError(
                f"{name}: line {line}: byte 0x{byte:02x} is not UTF-8 text; give the file's "
                "encoding with --encoding"
            ) from None
        if accept_big5(text):
            return text
        raise TicksFileError(
            f"{name}: line {line}: byte 0x{byte:02x} is not UTF-8 text; the file reads as Big5: "
            "give --encoding cp950"
        ) from None
