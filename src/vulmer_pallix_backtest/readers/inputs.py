"""The one way ticks come in: any number of paths in any of the layouts, merged in time order."""

from __future__ import annotations

import argparse
import io
import sys
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Callable

import polars as pl

from . import calendar_range, exchange_daily, layout, mapping, sources
from .errors import TicksFileError


@dataclass(frozen=True)
class InputOptions:
    """How to read the ticks; the defaults read our own layout and the exchange's files."""

    product: str | None = None  # the exchange's files: product symbol such as MTX
    contract: str | None = None  # the exchange's files: YYYYMM or YYYYMMW1; else the front month
    columns: dict[str, str] = field(default_factory=dict)  # our name -> the file's name
    time_format: str | None = None  # strptime format or "iso" for a date-time text column
    encoding: str | None = None  # else UTF-8, or Big5 for the exchange's files


def _stderr(message: str) -> None:
    print(f"warning: {message}", file=sys.stderr)


def _read_source(source: sources.Source, options: InputOptions) -> pl.DataFrame:
    data = source.read()
    if not source.is_csv:
        try:
            frame = pl.read_parquet(io.BytesIO(data))
        except (pl.exceptions.PolarsError, OSError, ValueError) as error:
            raise TicksFileError(
                f"{source.name}: cannot be read as Parquet: {_reason(error)}"
            ) from error
        frame = mapping.mapped(frame, options.columns, options.time_format, source.name, False)
        return layout.checked(frame, source.name, False)

    text = sources.decode(data, source.name, options.encoding, exchange_daily.is_exchange_text)
    if exchange_daily.is_exchange_text(text):
        selection = exchange_daily.Selection(options.product, options.contract)
        return exchange_daily.read_exchange_daily(text, source.name, selection)
    try:
        # Every value as text, so that a bad one is reported instead of guessed around.
        frame = pl.read_csv(io.BytesIO(text.encode()), infer_schema=False)
    except (pl.exceptions.PolarsError, ValueError) as error:
        raise TicksFileError(f"{source.name}: cannot be read as CSV: {_reason(error)}") from error
    frame = mapping.mapped(frame, options.columns, options.time_format, source.name, True)
    return layout.checked(frame, source.name, True)


def _reason(error: Exception) -> str:
    text = str(error).strip()
    return text.splitlines()[0] if text else type(error).__name__


def read_inputs(
    paths: Sequence[str],
    options: InputOptions | None = None,
    warn: Callable[[str], None] | None = None,
) -> list[dict]:
    """The ticks of every file under `paths` (files, zip archives, folders, glob patterns),
    checked and merged in time order (ticks of the same time keep the order of the paths and
    of the rows), as the dictionaries that `QuoteManager.add_tick` takes.

    Raises TicksFileError, naming the file, the row and the column, at the first problem;
    `warn` (else standard error) gets each warning about the calendar once.
    """
    options = options or InputOptions()
    frames = []
    for source in sources.expand(list(paths)):
        frame = _read_source(source, options)
        calendar_range.refuse_outside_calendar(frame, source.name, source.is_csv)
        frames.append(frame.drop(layout.ROW))
    ticks = pl.concat(frames).sort("timestamp", maintain_order=True)
    for message in calendar_range.calendar_warnings(ticks["timestamp"]):
        (warn or _stderr)(message)
    return ticks.to_dicts()


def read_ticks(path: str) -> list[dict]:
    """The ticks of one file (or folder, archive, pattern) read with the default options."""
    return read_inputs([path])


def _columns_option(text: str) -> dict[str, str]:
    try:
        return mapping.parse_columns(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_input_options(parser: argparse.ArgumentParser) -> None:
    """Adds the options of `InputOptions` to a (sub)command; `input_options` reads them back."""
    group = parser.add_argument_group("reading the ticks")
    group.add_argument(
        "--product",
        metavar="SYMBOL",
        help="the futures exchange's daily files: the product to take, for example TX, MTX or "
        "TMF (needed when a file holds several)",
    )
    group.add_argument(
        "--contract",
        metavar="YYYYMM",
        help="the futures exchange's daily files: a fixed contract such as 202409, or a weekly "
        "one such as 202409W2 (default: the front month of each trading day)",
    )
    group.add_argument(
        "--columns",
        type=_columns_option,
        default={},
        metavar="OURS=THEIRS,...",
        help="take our columns from the file's: for example timestamp=ts,close=price,qty=volume",
    )
    group.add_argument(
        "--time-format",
        metavar="FORMAT",
        help="the timestamp column holds date-time texts of this format, for example "
        '"%%Y-%%m-%%d %%H:%%M:%%S", or "iso" for ISO 8601; texts without an offset are Taipei time',
    )
    group.add_argument(
        "--encoding",
        metavar="NAME",
        help="text encoding of CSV files (default: UTF-8; the exchange's files also Big5), "
        "for example cp950",
    )


def input_options(args: argparse.Namespace) -> InputOptions:
    return InputOptions(
        product=args.product,
        contract=args.contract,
        columns=args.columns,
        time_format=args.time_format,
        encoding=args.encoding,
    )
