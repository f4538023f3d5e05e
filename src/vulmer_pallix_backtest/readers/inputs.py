"""The one way ticks come in: any number of paths in any of the layouts, merged in time order."""

from __future__ import annotations

import io
from collections.abc import Sequence

import polars as pl

from . import calendar_range, exchange_daily, layout, mapping, sources
from .columns import TickColumns
from .errors import TicksFileError
from .options import InputOptions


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


def read_inputs(paths: Sequence[str], options: InputOptions | None = None) -> TickColumns:
    """The ticks of every file under `paths` (files, zip archives, folders, glob patterns),
    checked and merged in time order (ticks of the same time keep the order of the paths and
    of the rows), as columns whose items are the dictionaries that `QuoteManager.add_tick`
    takes.

    Raises TicksFileError, naming the file, the row and the column, at the first problem.
    What the holiday calendar makes of the ticks' days is the run's to say, since the run may
    bring its own calendar (`TradingCalendar.warnings`).
    """
    options = options or InputOptions()
    frames = []
    nothing_selected: list[TicksFileError] = []
    for source in sources.expand(list(paths)):
        try:
            frame = _read_source(source, options)
        except exchange_daily.NothingSelected as error:
            nothing_selected.append(error)
            continue
        calendar_range.refuse_outside_calendar(frame, source.name, source.is_csv)
        frames.append(frame.drop(layout.ROW))
    if not frames:
        raise nothing_selected[0]
    # Diagonal: the exchange's files add each tick's contract, which the other layouts lack.
    # One file is its own frame: even a diagonal concat of one would copy every column.
    ticks = frames[0] if len(frames) == 1 else pl.concat(frames, how="diagonal")
    # A stable sort leaves ticks already in order as they are; one file mostly is, and the sort
    # would copy every column.
    if not ticks["timestamp"].is_sorted():
        ticks = ticks.sort("timestamp", maintain_order=True)
    # `layout.checked` has given every frame the tick's columns in the tick's types, so the
    # numeric columns pass without a copy.
    return TickColumns.from_polars(ticks)


def read_ticks(path: str) -> TickColumns:
    """The ticks of one file (or folder, archive, pattern) read with the default options."""
    return read_inputs([path])
