"""The input options of every command that reads ticks. Kept free of the table package, so that
`--help` and argument errors answer at once."""

from __future__ import annotations

import argparse
import difflib
from dataclasses import dataclass, field

COLUMNS = ("timestamp", "code", "market_type", "close", "qty", "tick_type", "is_simulate")
ISO = "iso"


@dataclass(frozen=True)
class InputOptions:
    """How to read the ticks; the defaults read our own layout and the exchange's files."""

    product: str | None = None  # the exchange's files: product symbol such as MTX
    contract: str | None = None  # the exchange's files: YYYYMM or YYYYMMW1; else the front month
    columns: dict[str, str] = field(default_factory=dict)  # our name -> the file's name
    time_format: str | None = None  # strptime format or "iso" for a date-time text column
    encoding: str | None = None  # else UTF-8, or Big5 for the exchange's files


def parse_columns(text: str) -> dict[str, str]:
    """`ours=theirs,...` as {ours: theirs}; raises ValueError with the fix."""
    mapping: dict[str, str] = {}
    for item in (part.strip() for part in text.split(",")):
        if not item:
            continue
        ours, sign, theirs = (part.strip() for part in item.partition("="))
        if not sign or not ours or not theirs:
            raise ValueError(f"{item!r} is not OURS=THEIRS (for example timestamp=ts)")
        if ours not in COLUMNS:
            close = difflib.get_close_matches(ours, COLUMNS, n=1)
            hint = f"did you mean {close[0]}? " if close else ""
            raise ValueError(
                f"{ours!r} is not one of our columns ({hint}they are {', '.join(COLUMNS)})"
            )
        if ours in mapping:
            raise ValueError(f"{ours!r} is given twice")
        mapping[ours] = theirs
    return mapping


def _columns_option(text: str) -> dict[str, str]:
    try:
        return parse_columns(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def add_input_options(parser: argparse.ArgumentParser) -> None:
    """Adds the fields of `InputOptions` to a (sub)command; `input_options` reads them back."""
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
        '"%%Y-%%m-%%d %%H:%%M:%%S", or "iso" for ISO 8601; texts without an offset are Taipei '
        "time",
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
