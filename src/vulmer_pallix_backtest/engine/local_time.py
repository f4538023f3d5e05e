"""Local time of time stamps in bulk: what `datetime.fromtimestamp` gives each, in the process's
zone, without a call per stamp. The zone's offset is learnt once per hour of the stamps."""

from __future__ import annotations

import os
import time
from datetime import datetime, timedelta

import numpy as np

from ..readers.columns import TICK_BLOCK

_EPOCH = datetime(1970, 1, 1)
_SECOND = timedelta(seconds=1)
_US = 1_000_000


def zone_key() -> tuple[str | None, tuple[str, str]]:
    """What names the process's zone, for local times kept across runs: the TZ setting and the
    names the C library took from it."""
    return os.environ.get("TZ"), time.tzname


def local_microseconds(timestamp: np.ndarray) -> np.ndarray:
    """The naive local date-time that `datetime.fromtimestamp` gives each time stamp, as
    microseconds since 1970-01-01 in the process's zone: the float split into whole seconds
    (towards zero) and a fraction rounded half to even to microseconds, as CPython splits it,
    then the zone's offset of those seconds."""
    if len(timestamp) <= TICK_BLOCK:
        return _local_block(timestamp)
    out = np.empty(len(timestamp), dtype=np.int64)
    for start in range(0, len(timestamp), TICK_BLOCK):
        out[start : start + TICK_BLOCK] = _local_block(timestamp[start : start + TICK_BLOCK])
    return out


def _local_block(timestamp: np.ndarray) -> np.ndarray:
    whole = np.trunc(timestamp)
    micro = np.subtract(timestamp, whole)
    micro *= 1e6
    np.rint(micro, out=micro)
    carry = micro >= 1e6
    micro[carry] -= 1e6
    whole[carry] += 1
    borrow = micro < 0
    micro[borrow] += 1e6
    whole[borrow] -= 1
    del carry, borrow
    local: np.ndarray = whole.astype(np.int64)
    del whole
    offsets = zone_offsets(local)
    local += offsets
    del offsets
    local *= _US
    local += micro.astype(np.int64)
    return local


def zone_offsets(seconds: np.ndarray) -> np.ndarray:
    """The zone's offset from UTC at each moment, in seconds, learnt from Python's own
    conversion once per hour: an hour whose first and last second share an offset has it
    throughout (zones change offset at most once an hour); any other hour is asked per tick."""
    if not len(seconds):
        return np.zeros(0, dtype=np.int64)
    present, where = distinct(seconds // 3600)
    per_hour = np.empty(len(present), dtype=np.int64)
    mixed: list[int] = []
    for i, hour in enumerate(present.tolist()):
        start = _offset(hour * 3600)
        per_hour[i] = start
        if _offset(hour * 3600 + 3599) != start:
            mixed.append(i)
    offsets: np.ndarray = per_hour[where]
    for i in mixed:
        for j in np.flatnonzero(where == i).tolist():
            offsets[j] = _offset(int(seconds[j]))
    return offsets


def distinct(values: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """`np.unique(values, return_inverse=True)` of integers, by a table over their span when
    they are dense (the minutes and hours of ticks are), which takes no sort."""
    if not len(values):
        return np.unique(values, return_inverse=True)
    first = int(values.min())
    span = int(values.max()) - first + 1
    if span > 4 * len(values):
        return np.unique(values, return_inverse=True)
    seen = np.zeros(span, dtype=np.bool_)
    seen[values - first] = True
    number = np.cumsum(seen) - 1
    return np.flatnonzero(seen) + first, number[values - first]


def _offset(second: int) -> int:
    return (datetime.fromtimestamp(second) - _EPOCH) // _SECOND - second
