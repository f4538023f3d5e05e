"""Our own tick layout: the seven columns that `QuoteManager.add_tick` takes, every value
checked before a replay starts."""

from __future__ import annotations

import os
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any, Callable

import polars as pl

from ..market import MARKET_TYPES
from .columns import TickColumns
from .errors import TicksFileError, where
from .options import COLUMNS

# A file from a feed without sides or trial matching need not carry these two.
DEFAULTS = {"tick_type": 0, "is_simulate": False}
# Time stamps are seconds since 1970-01-01 UTC; anything past 2100 is most likely milliseconds.
LATEST_TIMESTAMP = 4102444800
TRUE_TEXTS = ("true", "1")
FALSE_TEXTS = ("false", "0")
ROW = "_row"  # the 0-based data row of the file, carried along for the messages
TYPES = {
    "timestamp": pl.Float64,
    "code": pl.String,
    "market_type": pl.String,
    "close": pl.Float64,
    "qty": pl.Int64,
    "tick_type": pl.Int64,
    "is_simulate": pl.Boolean,
}
_DATE_TIME_TEXT = re.compile(r"^\s*\d{4}[-/.]?\d{2}[-/.]?\d{2}[ T]")
TIME_FORMAT_HINT = 'give --time-format (for example --time-format "%Y-%m-%d %H:%M:%S")'


# A column converted to its type, with the masks of its bad rows and what is wrong with them.
_Checked = tuple[pl.Series, list[tuple[pl.Series, str]]]
_Check = Callable[[str, pl.Series], _Checked]


@dataclass(frozen=True)
class Problem:
    row: int  # 0-based row of the data
    column: str
    text: str


def _shown(value: object) -> str:
    return f'value "{value}"'


def _kind_problem(source: str, series: pl.Series, wanted: str) -> TicksFileError:
    return TicksFileError(
        f"{where(source, column=series.name)} holds {series.dtype} values, not {wanted}"
    )


def _first(mask: pl.Series) -> int | None:
    """Index of the first true value of a boolean mask (nulls count as false)."""
    hits = mask.fill_null(False).arg_true()
    return hits[0] if len(hits) else None


def _missing(series: pl.Series) -> Problem | None:
    row = _first(series.is_null())
    return None if row is None else Problem(row, series.name, "the value is missing")


def _parsed_numbers(source: str, series: pl.Series, wanted: str) -> pl.Series:
    if series.dtype.is_numeric():
        return series.cast(pl.Float64)
    if series.dtype == pl.String:
        return series.str.strip_chars().cast(pl.Float64, strict=False)
    raise _kind_problem(source, series, wanted)


def _earliest(series: pl.Series, checks: list[tuple[pl.Series, str]]) -> Problem | None:
    """The first row that fails one of `checks` (mask of bad rows, what is wrong with them);
    missing values are reported on their own."""
    present = series.is_not_null()
    found: Problem | None = None
    for mask, reason in checks:
        row = _first(mask & present)
        if row is not None and (found is None or row < found.row):
            found = Problem(row, series.name, f"{_shown(series[row])} {reason}")
    return found


def _number_checks(numbers: pl.Series) -> list[tuple[pl.Series, str]]:
    return [
        (numbers.is_null(), "is not a number"),
        (~numbers.is_finite(), "is not a finite number"),
    ]


def _timestamps(source: str, series: pl.Series) -> _Checked:
    numbers = _parsed_numbers(source, series, "numbers (seconds since 1970)")
    checks = _number_checks(numbers)
    if series.dtype == pl.String:
        # A date-time text is the commonest reason for a non-number here, and has a fix.
        looks_like_time = series.str.contains(_DATE_TIME_TEXT.pattern) & numbers.is_null()
        checks.insert(0, (looks_like_time, f"is a date-time text, not seconds: {TIME_FORMAT_HINT}"))
    checks.append(
        (
            (numbers < 0) | (numbers > LATEST_TIMESTAMP),
            "is not a time in seconds since 1970 (milliseconds?)",
        )
    )
    return numbers, checks


def _prices(source: str, series: pl.Series) -> _Checked:
    numbers = _parsed_numbers(source, series, "numbers")
    checks = _number_checks(numbers)
    checks.append((numbers <= 0, "is not a positive price"))
    return numbers, checks


def _integers(low: int, high: int) -> _Check:
    def check(source: str, series: pl.Series) -> _Checked:
        if series.dtype == pl.Int64:
            # Whole numbers already: only their range is left to check, and a copy as floats
            # of a million of them would only be cast back.
            return series, _range_checks(series, low, high)
        numbers = _parsed_numbers(source, series, "whole numbers")
        checks = _number_checks(numbers)
        checks.append((numbers.is_finite() & (numbers != numbers.floor()), "is not a whole number"))
        return numbers, checks + _range_checks(numbers, low, high)

    return check


def _range_checks(numbers: pl.Series, low: int, high: int) -> list[tuple[pl.Series, str]]:
    if low == 0:
        return [
            (numbers < 0, "must not be negative"),
            (numbers > high, f"is too large (above {high})"),
        ]
    return [((numbers < low) | (numbers > high), f"is out of range ({low} to {high})")]


def _texts(choices: tuple[str, ...] | None = None) -> _Check:
    def check(source: str, series: pl.Series) -> _Checked:
        if series.dtype in (pl.Categorical, pl.Enum):
            series = series.cast(pl.String)
        if series.dtype != pl.String:
            raise _kind_problem(source, series, "text")
        # Stripped only where a value needs it: the stripped copy of a million codes is as big
        # as the column.
        if series.str.contains(r"^\s|\s$").any():
            series = series.str.strip_chars()
        checks = [(series == "", "is empty")]
        if choices:
            allowed = ", ".join(f'"{choice}"' for choice in choices)
            checks.append((~series.is_in(choices), f"is not one of {allowed}"))
        return series, checks

    return check


def _booleans(source: str, series: pl.Series) -> _Checked:
    if series.dtype == pl.Boolean:
        return series, []
    if series.dtype.is_integer():
        return series == 1, [(~series.is_in([0, 1]), "is not true or false (or 1 or 0)")]
    if series.dtype == pl.String:
        words = series.str.strip_chars().str.to_lowercase()
        known = words.is_in(TRUE_TEXTS + FALSE_TEXTS)
        return words.is_in(TRUE_TEXTS), [(~known, "is not true or false (or 1 or 0)")]
    raise _kind_problem(source, series, "true or false")


_CHECKS: dict[str, _Check] = {
    "timestamp": _timestamps,
    "code": _texts(),
    "market_type": _texts(MARKET_TYPES),
    "close": _prices,
    "qty": _integers(0, 2**53),
    "tick_type": _integers(-128, 127),  # the quote store keeps it as an 8-bit integer
    "is_simulate": _booleans,
}


def missing_column(source: str, name: str, frame: pl.DataFrame, mapped_from: str = "") -> str:
    present = ", ".join(f'"{column}"' for column in frame.columns)
    return f'{source}: column "{name}"{mapped_from} is missing (the file has {present})'


def checked(frame: pl.DataFrame, source: str, is_csv: bool) -> pl.DataFrame:
    """The ticks of `frame` in our columns and types, plus the data row of each.

    Raises TicksFileError, naming the file, the column and the row, at the first problem.
    """
    for name in COLUMNS:
        if name not in frame.columns and name not in DEFAULTS:
            raise TicksFileError(missing_column(source, name, frame))
    if frame.height == 0:
        raise TicksFileError(f"{source}: the file holds no ticks")
    rows = frame[ROW] if ROW in frame.columns else pl.Series(ROW, range(frame.height))

    values: dict[str, pl.Series] = {}
    problems: list[Problem] = []
    for name in COLUMNS:
        if name not in frame.columns:
            values[name] = pl.Series(name, [DEFAULTS[name]] * frame.height)
            continue
        series = frame[name]
        missing = _missing(series)
        if missing is not None:
            problems.append(missing)
        converted, checks = _CHECKS[name](source, series)
        found = _earliest(series, checks)
        if found is not None:
            problems.append(found)
        values[name] = converted
    if problems:
        problem = min(problems, key=lambda item: (item.row, COLUMNS.index(item.column)))
        place = where(source, rows[problem.row], is_csv, problem.column)
        raise TicksFileError(f"{place}: {problem.text}")

    columns = [values[name].cast(TYPES[name]).alias(name) for name in COLUMNS]
    return pl.DataFrame([*columns, rows.cast(pl.Int64).alias(ROW)])


def save_ticks(ticks: Sequence[Mapping[str, Any]], path: str) -> None:
    """Writes ticks in our layout: Parquet for a .parquet or .pq name, else CSV."""
    table = pl.DataFrame(ticks, schema=TYPES)
    if os.path.splitext(path)[1].lower() in (".parquet", ".pq"):
        table.write_parquet(path)
    else:
        table.write_csv(path)


def products_of(ticks: Sequence[Mapping[str, Any]]) -> dict[str, str]:
    """Each code of the ticks with the market type of its first tick, in order of appearance."""
    if isinstance(ticks, TickColumns):
        return ticks.products()
    products: dict[str, str] = {}
    for tick in ticks:
        products.setdefault(tick["code"], tick["market_type"])
    return products
