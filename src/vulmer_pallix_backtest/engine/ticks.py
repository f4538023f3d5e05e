"""The ticks of a run: read from the user's files and merged by time, and handed to sweep
workers as an Arrow table."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import pyarrow as pa

from ..readers import InputOptions, read_inputs
from ..readers.columns import COLUMNS, SCHEMA, WITH_CONTRACT, TickColumns

if TYPE_CHECKING:
    from ..modules.positions.positions import _Tick

__all__ = ["SCHEMA", "WITH_CONTRACT", "from_arrow", "read_tick_files", "to_arrow"]


def read_tick_files(paths: Sequence[str], options: InputOptions | None = None) -> TickColumns:
    """The ticks of every path (files, zip archives, folders, glob patterns, in any layout the
    readers know), checked and merged in time order; ticks of the same time keep the order of
    the paths and, within a file, their own order."""
    return read_inputs(paths, options)


def to_arrow(ticks: Sequence[Mapping[str, Any]]) -> pa.Table:
    if isinstance(ticks, TickColumns):
        return ticks.to_arrow()
    months = any(tick.get("contract") for tick in ticks)
    return pa.Table.from_pylist(list(ticks), schema=WITH_CONTRACT if months else SCHEMA)


def from_arrow(table: pa.Table) -> Sequence[_Tick]:
    """The ticks of a sweep's table, with the same Python types as those read from a file, so
    that a sweep's run and a lone run see the same values: columns over the table's memory. Tick
    dicts with a missing value (a close of None) have no column form and come back as dicts."""
    if any(table.column(name).null_count for name in COLUMNS if name in table.column_names):
        ticks: list[_Tick] = table.to_pylist()
        return ticks
    return TickColumns.from_arrow(table)
