"""The ticks of a run: read from the user's files and merged by time, and handed to sweep
workers as an Arrow table."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import TYPE_CHECKING, Any

import pyarrow as pa

from ..readers import InputOptions, read_inputs

if TYPE_CHECKING:
    from ..modules.positions.positions import _Tick

# The Arrow types of the tick dicts as the file reader makes them.
SCHEMA = pa.schema(
    [
        ("timestamp", pa.float64()),
        ("code", pa.large_string()),
        ("market_type", pa.large_string()),
        ("close", pa.float64()),
        ("qty", pa.int64()),
        ("tick_type", pa.int64()),
        ("is_simulate", pa.bool_()),
    ]
)
# The contract month of the exchange's files' ticks: sent only when the ticks have one, so that
# other ticks come back without the key, as they were read.
WITH_CONTRACT = SCHEMA.append(pa.field("contract", pa.large_string()))


def read_tick_files(paths: Sequence[str], options: InputOptions | None = None) -> list[_Tick]:
    """The ticks of every path (files, zip archives, folders, glob patterns, in any layout the
    readers know), checked and merged in time order; ticks of the same time keep the order of
    the paths and, within a file, their own order."""
    return read_inputs(paths, options)


def to_arrow(ticks: Sequence[Mapping[str, Any]]) -> pa.Table:
    months = any(tick.get("contract") for tick in ticks)
    return pa.Table.from_pylist(ticks, schema=WITH_CONTRACT if months else SCHEMA)


def from_arrow(table: pa.Table) -> list[_Tick]:
    """The tick dicts again, with the same Python types as those read from a file, so that a
    sweep's run and a lone run see the same values."""
    ticks: list[_Tick] = table.to_pylist()
    return ticks
