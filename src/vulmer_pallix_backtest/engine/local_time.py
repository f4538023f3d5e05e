"""Local time of time stamps in bulk: what `datetime.fromtimestamp` gives each, in the process's
zone, without a call per stamp. The zone's offset is learnt once per hour of the stamps."""

from __future__ import annotations

import os
import time
from datetime import datetime, timedelta

import numpy as np

_EPOCH = datetime(1970, 1, 1)
_SECOND = timedelta(seconds=1)
_US = 1_000_000


def zone_key() -> tuple[str | None, tuple[str, str]]:
    """What names the process's zone, for local times kept across runs: the TZ setting and the
    names the C library took from it."""
    return os.environ.get("TZ"), time.tzname


# Ticks converted at a time: the temporaries of a block stay small beside the result.
_BLOCK = 1 << 16


def local_microseconds(timestamp: np.ndarray) -> np.ndarray:
    """The naive local date-time that `datetime.fromtimestamp` gives each time stamp, as
    microseconds since 1970-01-01 in the process's zone: the float split into whole seconds
    (towards zero) and a fraction rounded half to even to microseconds, as CPython splits it,
    then the zone's offset of those seconds."""
    if len(timestamp) <= _BLOCK:
        return _local_block(timestamp)
    out = np.empty(len(timestamp), dtype=np.int64)
    for start in range(0, len(timestamp), _BLOCK):
        out[start : start + _BLOCK] = _local_block(timestamp[start : start + _BLOCK])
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
    hours = seconds // 3600
    first = int(hours.min())
    span = int(hours.max()) - first + 1
    if span > 4 * len(hours):  # sparse: numbered by sorting instead of a table over the span
        present, where = np.unique(hours, return_inverse=True)
    else:
        seen = np.zeros(span, dtype=np.bool_)
        seen[hours - first] = True
        present = np.flatnonzero(seen) + first
        number = np.cumsum(seen) - 1
        where = number[hours - first]
    per_hour = np.empty(len(present), dtype=np.int64)
    mixed: list[int] = []
    for i, hour in enumerate(present.tolist()):
        start = _offset(hour * 3600)
        per_hour[i] = start
        if _offset(hour * 3600 + 3599) != start:
            mixed.append(i)
    offsets = per_hour[where]
    for i in mixed:
        for j in np.flatnonzero(where == i).tolist():
            offsets[j] = _offset(int(seconds[j]))
    return offsets


def _offset(second: int) -> int:
    return (datetime.fromtimestamp(second) - _EPOCH) // _SECOND - second
