"""Reads the user's own ticks from a CSV or Parquet file and checks every value before replay."""

from __future__ import annotations

import os
from dataclasses import dataclass
from typing import Callable

import polars as pl

COLUMNS = ("timestamp", "code", "market_type", "close", "qty", "tick_type", "is_simulate")
MARKET_TYPES = ("Stock", "Future")
# Time stamps are seconds since 1970-01-01 UTC; anything past 2100 is most likely milliseconds.
LATEST_TIMESTAMP = 4102444800
TRUE_TEXTS = ("true", "1")
FALSE_TEXTS = ("false", "0")


class TicksFileError(Exception):
    """The file cannot be replayed; the message says where and why."""


@dataclass(frozen=True)
class _Problem:
    row: int  # 0-based row of the data
    column: str
    text: str


def _shown(value) -> str:
    return f'value "{value}"'


def _kind_problem(series: pl.Series, wanted: str) -> TicksFileError:
    return TicksFileError(f'column "{series.name}" holds {series.dtype} values, not {wanted}')


def _first(mask: pl.Series) -> int | None:
    """Index of the first true value of a boolean mask (nulls count as false)."""
    hits = mask.fill_null(False).arg_true()
    return hits[0] if len(hits) else None


def _missing(series: pl.Series) -> _Problem | None:
    row = _first(series.is_null())
    return None if row is None else _Problem(row, series.name, "the value is missing")


def _parsed_numbers(series: pl.Series, wanted: str) -> pl.Series:
    if series.dtype.is_numeric():
        return series.cast(pl.Float64)
    if series.dtype == pl.String:
        return series.str.strip_chars().cast(pl.Float64, strict=False)
    raise _kind_problem(series, wanted)


def _earliest(series: pl.Series, checks: list[tuple[pl.Series, str]]) -> _Problem | None:
    """The first row that fails one of `checks` (mask of bad rows, what is wrong with them);
    missing values are reported on their own."""
    present = series.is_not_null()
    found: _Problem | None = None
    for mask, reason in checks:
        row = _first(mask & present)
        if row is not None and (found is None or row < found.row):
            found = _Problem(row, series.name, f"{_shown(series[row])} {reason}")
    return found


def _number_checks(numbers: pl.Series) -> list[tuple[pl.Series, str]]:
    return [
        (numbers.is_null(), "is not a number"),
        (~numbers.is_finite(), "is not a finite number"),
    ]


def _timestamps(series: pl.Series):
    numbers = _parsed_numbers(series, "numbers (seconds since 1970)")
    checks = _number_checks(numbers)
    checks.append(
        (
            (numbers < 0) | (numbers > LATEST_TIMESTAMP),
            "is not a time in seconds since 1970 (milliseconds?)",
        )
    )
    return numbers, checks


def _prices(series: pl.Series):
    numbers = _parsed_numbers(series, "numbers")
    checks = _number_checks(numbers)
    checks.append((numbers <= 0, "is not a positive price"))
    return numbers, checks


def _integers(low: int, high: int):
    def check(series: pl.Series):
        numbers = _parsed_numbers(series, "whole numbers")
        checks = _number_checks(numbers)
        checks.append((numbers.is_finite() & (numbers != numbers.floor()), "is not a whole number"))
        checks.append(((numbers < low) | (numbers > high), f"is out of range ({low} to {high})"))
        return numbers, checks

    return check


def _texts(choices: tuple[str, ...] | None = None):
    def check(series: pl.Series):
        if series.dtype in (pl.Categorical, pl.Enum):
            series = series.cast(pl.String)
        if series.dtype != pl.String:
            raise _kind_problem(series, "text")
        checks = [(series.str.strip_chars() == "", "is empty")]
        if choices:
            allowed = ", ".join(f'"{choice}"' for choice in choices)
            checks.append((~series.is_in(choices), f"is not one of {allowed}"))
        return series, checks

    return check


def _booleans(series: pl.Series):
    if series.dtype == pl.Boolean:
        return series, []
    if series.dtype.is_integer():
        return series == 1, [(~series.is_in([0, 1]), "is not true or false (or 1 or 0)")]
    if series.dtype == pl.String:
        words = series.str.strip_chars().str.to_lowercase()
        known = words.is_in(TRUE_TEXTS + FALSE_TEXTS)
        return words.is_in(TRUE_TEXTS), [(~known, "is not true or false (or 1 or 0)")]
    raise _kind_problem(series, "true or false")


_CHECKS: dict[str, Callable] = {
    "timestamp": _timestamps,
    "code": _texts(),
    "market_type": _texts(MARKET_TYPES),
    "close": _prices,
    "qty": _integers(0, 2**53),
    "tick_type": _integers(-128, 127),  # the quote store keeps it as an 8-bit integer
    "is_simulate": _booleans,
}
_TYPES = {
    "timestamp": pl.Float64,
    "code": pl.String,
    "market_type": pl.String,
    "close": pl.Float64,
    "qty": pl.Int64,
    "tick_type": pl.Int64,
    "is_simulate": pl.Boolean,
}


def _read(path: str) -> tuple[pl.DataFrame, bool]:
    """The file as a table, and whether it is a CSV file (whose rows are lines after a header)."""
    if not os.path.isfile(path):
        raise TicksFileError(f"{path}: no such file")
    extension = os.path.splitext(path)[1].lower()
    try:
        if extension in (".csv", ".txt"):
            # Every value as text, so that a bad one is reported instead of guessed around.
            return pl.read_csv(path, infer_schema=False), True
        if extension in (".parquet", ".pq"):
            return pl.read_parquet(path), False
    except (pl.exceptions.PolarsError, OSError, ValueError) as error:
        kind = "CSV" if extension in (".csv", ".txt") else "Parquet"
        reason = str(error).strip().splitlines()[0] if str(error).strip() else type(error).__name__
        raise TicksFileError(f"{path}: cannot be read as {kind}: {reason}") from error
    raise TicksFileError(f"{path}: unknown kind of file; give a .csv or a .parquet file")


def read_ticks(path: str) -> list[dict]:
    """The ticks of the file, checked and in time order (ticks of the same time keep their
    order), as the dictionaries that `QuoteManager.add_tick` takes.

    Raises TicksFileError, naming the column and the row, at the first problem found.
    """
    frame, is_csv = _read(path)
    for name in COLUMNS:
        if name not in frame.columns:
            present = ", ".join(f'"{column}"' for column in frame.columns)
            raise TicksFileError(f'column "{name}" is missing (the file has {present})')
    if frame.height == 0:
        raise TicksFileError(f"{path}: the file holds no ticks")

    values: dict[str, pl.Series] = {}
    problems: list[_Problem] = []
    for name in COLUMNS:
        series = frame[name]
        missing = _missing(series)
        if missing is not None:
            problems.append(missing)
        converted, checks = _CHECKS[name](series)
        found = _earliest(series, checks)
        if found is not None:
            problems.append(found)
        values[name] = converted
    if problems:
        problem = min(problems, key=lambda item: (item.row, COLUMNS.index(item.column)))
        where = f"row {problem.row + 1}"
        if is_csv:
            where += f" (line {problem.row + 2} of the file)"
        raise TicksFileError(f'column "{problem.column}", {where}: {problem.text}')

    table = pl.DataFrame([values[name].cast(_TYPES[name]) for name in COLUMNS])
    return table.sort("timestamp", maintain_order=True).to_dicts()


def save_ticks(ticks: list[dict], path: str) -> None:
    """Writes ticks in the form that `read_ticks` reads: Parquet for a .parquet or .pq name,
    else CSV."""
    table = pl.DataFrame(ticks, schema=_TYPES)
    if os.path.splitext(path)[1].lower() in (".parquet", ".pq"):
        table.write_parquet(path)
    else:
        table.write_csv(path)


def products_of(ticks: list[dict]) -> dict[str, str]:
    """Each code of the ticks with the market type of its first tick, in order of appearance."""
    products: dict[str, str] = {}
    for tick in ticks:
        products.setdefault(tick["code"], tick["market_type"])
    return products
