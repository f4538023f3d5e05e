"""The tick store: a run's ticks as typed columns, read once and shared, that still look like the
list of tick dicts the quote store and the strategies take.

A million ticks as dicts hold some 400 bytes each; as columns they hold 31. Every dict is made
when it is asked for, so a run that walks its ticks keeps one at a time, and a sweep worker maps
the columns of the shared Arrow file instead of parsing them again.
"""

from __future__ import annotations

import itertools
from collections.abc import Callable, Hashable, Iterable, Iterator, Mapping, Sequence
from typing import TYPE_CHECKING, Any, TypeVar, Union, overload

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

from .options import COLUMNS

__all__ = [
    "COLUMNS",
    "MARKET_TYPES",
    "SCHEMA",
    "WITH_CONTRACT",
    "TickColumns",
    "TickColumnsError",
    "tick_columns",
    "timestamps",
]

if TYPE_CHECKING:
    import polars as pl
    from numpy.typing import NDArray

    from ..modules.positions.positions import _Tick

_T = TypeVar("_T")
# Ticks a pass over a whole column takes at a time, where working on all of them at once would
# need temporaries of 8 MB a million each: small beside the column, large beside a call.
TICK_BLOCK = 1 << 16

# The Arrow types of the tick dicts as the file reader makes them: the layout of the table a
# sweep shares, whose bytes also name the ticks of a sweep's journal.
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
# The contract month of the exchange's files' ticks: kept only when the ticks have one, so that
# other ticks come back without the key, as they were read.
WITH_CONTRACT = SCHEMA.append(pa.field("contract", pa.large_string()))
MARKET_TYPES = ("Stock", "Future")
# What a table may leave out, as our file layout may.
DEFAULTS: dict[str, Any] = {"tick_type": 0, "is_simulate": False}
# Ticks turned into dicts per step of an iteration: big enough that numpy's conversion to Python
# values dominates, small enough that the step's lists stay in the cache.
CHUNK = 4096
_NUMERIC = {
    "timestamp": (pa.float64(), np.float64),
    "close": (pa.float64(), np.float64),
    "qty": (pa.int64(), np.int64),
    "tick_type": (pa.int64(), np.int64),
    "is_simulate": (pa.bool_(), np.bool_),
}
_ARRAYS = ("timestamp", "code", "market_type", "close", "qty", "tick_type", "is_simulate")

Index = Union[int, np.integer]
# The texts, each held as int32 numbers into a table of its distinct values.
_TEXTS = ("code", "market_type", "contract")
_Encoded = tuple["NDArray[np.int32]", tuple[str, ...]]


class TickColumnsError(ValueError):
    """The ticks cannot be held as columns; the message names the column and, where there is
    one, the tick (counted from 0)."""


def _frozen(values: Any, dtype: Any, name: str, length: int | None) -> NDArray[Any]:
    array = np.asarray(values)
    if array.ndim != 1:
        raise TickColumnsError(f'column "{name}": expected one dimension, got {array.ndim}')
    if array.dtype != dtype:
        # Only casts that keep every value: a quantity of 1.5 must not become 1, nor a code
        # index past 2**31 wrap around.
        if not (np.can_cast(array.dtype, dtype, casting="safe") or _fits(array, dtype)):
            raise TickColumnsError(
                f'column "{name}": {array.dtype} values, expected {np.dtype(dtype)}'
            )
        array = array.astype(dtype)
    if length is not None and len(array) != length:
        raise TickColumnsError(f'column "{name}": {len(array)} values, expected {length}')
    if not array.flags.c_contiguous:
        array = np.ascontiguousarray(array)
    if array.flags.writeable:
        # Shared between runs and worker threads: no run may change another's ticks.
        array = array.view()
        array.flags.writeable = False
    return array


def _fits(array: NDArray[Any], dtype: Any) -> bool:
    """Whether integers of a wider type all lie in the range of the integer type `dtype`."""
    if array.dtype.kind not in "iu" or np.dtype(dtype).kind != "i":
        return False
    limits = np.iinfo(dtype)
    return not len(array) or bool(limits.min <= array.min() and array.max() <= limits.max)


def _checked_indices(indices: NDArray[Any], table: tuple[Any, ...], name: str) -> None:
    if len(indices) and (indices.min() < 0 or indices.max() >= len(table)):
        raise TickColumnsError(f'column "{name}": an index outside its table of {len(table)}')


class TickColumns(Sequence["_Tick"]):
    """Ticks as columns: `timestamp` float64 seconds since 1970, `code` int32 into `codes`,
    `market_type` int8 into `market_types`, `close` float64, `qty` int64, `tick_type` int64,
    `is_simulate` bool, and `contract` int32 into `contracts` (-1: none), or None when no tick
    has a month. `columns[i]` is the tick dict that the file readers made before (the contract
    key only when the ticks carry months); slices are TickColumns over the same arrays.
    """

    __slots__ = (
        "timestamp",
        "code",
        "market_type",
        "close",
        "qty",
        "tick_type",
        "is_simulate",
        "contract",
        "codes",
        "market_types",
        "contracts",
        "_derived",
    )

    timestamp: NDArray[np.float64]
    code: NDArray[np.int32]
    market_type: NDArray[np.int8]
    close: NDArray[np.float64]
    qty: NDArray[np.int64]
    tick_type: NDArray[np.int64]
    is_simulate: NDArray[np.bool_]
    contract: NDArray[np.int32] | None
    codes: tuple[str, ...]
    market_types: tuple[str, ...]
    contracts: tuple[str, ...]
    _derived: dict[Hashable, Any]

    def __init__(
        self,
        timestamp: Any,
        code: Any,
        market_type: Any,
        close: Any,
        qty: Any,
        tick_type: Any,
        is_simulate: Any,
        codes: Iterable[str],
        market_types: Iterable[str] = MARKET_TYPES,
        contract: Any = None,
        contracts: Iterable[str] = (),
    ) -> None:
        n = len(timestamp)
        given = dict(zip(_ARRAYS, (timestamp, code, market_type, close, qty, tick_type)))
        given["is_simulate"] = is_simulate
        dtypes = (np.float64, np.int32, np.int8, np.float64, np.int64, np.int64, np.bool_)
        for (name, values), dtype in zip(given.items(), dtypes):
            object.__setattr__(self, name, _frozen(values, dtype, name, n))
        tables = {"codes": codes, "market_types": market_types, "contracts": contracts}
        for name, values in tables.items():
            table = tuple(values)
            if not all(isinstance(value, str) for value in table):
                raise TickColumnsError(f"{name}: every entry must be a text")
            object.__setattr__(self, name, table)
        unknown = sorted(set(self.market_types) - set(MARKET_TYPES))
        if unknown:
            raise TickColumnsError(
                f'column "market_type": {", ".join(unknown)} is not one of {", ".join(MARKET_TYPES)}'
            )
        _checked_indices(self.code, self.codes, "code")
        _checked_indices(self.market_type, self.market_types, "market_type")
        months = None if contract is None else _frozen(contract, np.int32, "contract", n)
        if months is not None and len(months) and months.min() < -1:
            raise TickColumnsError('column "contract": an index below -1 (no month)')
        if months is not None:
            _checked_indices(months[months >= 0], self.contracts, "contract")
        object.__setattr__(self, "contract", months)
        object.__setattr__(self, "_derived", {})

    def derived(self, key: Hashable, make: Callable[[], _T]) -> _T:
        """What `make` works out from these columns alone, made the first time `key` is asked
        for and kept: the columns never change, so the runs of a sweep's worker, or of a
        notebook, over the same ticks share it. `key` names what is made and all else it
        depends on (the process's zone, say)."""
        kept = self._derived
        if key not in kept:
            kept[key] = make()
        value: _T = kept[key]
        return value

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"TickColumns are immutable: cannot set {name}")

    def __reduce__(self) -> tuple[Any, ...]:
        arrays = tuple(getattr(self, name) for name in _ARRAYS)
        return (
            TickColumns,
            (*arrays, self.codes, self.market_types, self.contract, self.contracts),
        )

    # The sequence of dicts.

    def __len__(self) -> int:
        return len(self.timestamp)

    @overload
    def __getitem__(self, index: Index) -> _Tick: ...
    @overload
    def __getitem__(self, index: slice) -> TickColumns: ...

    def __getitem__(self, index: Index | slice) -> _Tick | TickColumns:
        # A plain int in range first: the run loops ask for single ticks by the thousand.
        if type(index) is int and 0 <= index < len(self.timestamp):
            i = index
        else:
            if isinstance(index, slice):
                return self._taken(index)
            if isinstance(index, (bool, np.bool_)) or not isinstance(index, (int, np.integer)):
                raise TypeError(
                    f"TickColumns indices must be integers or slices, not {type(index)}"
                )
            n = len(self)
            i = int(index) + n if index < 0 else int(index)
            if not 0 <= i < n:
                raise IndexError(f"tick {int(index)} of {n}")
        # ndarray.item(i) hands back the Python value without a numpy scalar in between.
        tick: dict[str, Any] = {
            "timestamp": self.timestamp.item(i),
            "code": self.codes[self.code.item(i)],
            "market_type": self.market_types[self.market_type.item(i)],
            "close": self.close.item(i),
            "qty": self.qty.item(i),
            "tick_type": self.tick_type.item(i),
            "is_simulate": self.is_simulate.item(i),
        }
        if self.contract is not None:
            month = int(self.contract[i])
            tick["contract"] = self.contracts[month] if month >= 0 else None
        return tick  # type: ignore[return-value]

    def __iter__(self) -> Iterator[_Tick]:
        for start in range(0, len(self), CHUNK):
            yield from self._dicts(start, min(start + CHUNK, len(self)))

    def _dicts(self, start: int, stop: int) -> Iterator[_Tick]:
        # The texts through object arrays, so that numpy picks them by index in one step.
        codes = np.array(self.codes, dtype=object)[self.code[start:stop]].tolist()
        kinds = np.array(self.market_types, dtype=object)[self.market_type[start:stop]].tolist()
        rows = zip(
            self.timestamp[start:stop].tolist(),
            codes,
            kinds,
            self.close[start:stop].tolist(),
            self.qty[start:stop].tolist(),
            self.tick_type[start:stop].tolist(),
            self.is_simulate[start:stop].tolist(),
        )
        months: Iterable[str | None] = itertools.repeat(None)
        if self.contract is not None:
            # Index -1 of the month table is the None of a tick without a month.
            table = np.array([*self.contracts, None], dtype=object)
            months = table[self.contract[start:stop]].tolist()
        with_month = self.contract is not None
        for (timestamp, code, kind, close, qty, tick_type, simulated), month in zip(rows, months):
            tick: dict[str, Any] = {
                "timestamp": timestamp,
                "code": code,
                "market_type": kind,
                "close": close,
                "qty": qty,
                "tick_type": tick_type,
                "is_simulate": simulated,
            }
            if with_month:
                tick["contract"] = month
            yield tick  # type: ignore[misc]  # a _Tick, with "contract" when the ticks have months

    def __eq__(self, other: object) -> bool:
        # Equal to any sequence of the same dicts, as the list the readers returned before was.
        if isinstance(other, Sequence) and not isinstance(other, (str, bytes)):
            return len(self) == len(other) and all(a == b for a, b in zip(self, other))
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        span = ""
        if len(self):
            span = f", {self.first_timestamp():.0f} to {self.last_timestamp():.0f}"
        return f"<TickColumns of {len(self):,} ticks of {', '.join(self.products()) or 'no code'}{span}>"

    # What the engine asks of the whole, without a dict per tick.

    def products(self) -> dict[str, str]:
        """Each code present with the market type of its first tick, in order of appearance."""
        wanted = int(np.count_nonzero(np.bincount(self.code, minlength=len(self.codes))))
        first: dict[int, int] = {}
        # Block by block until every code present was met: most runs meet theirs in the first
        # block, and no block sorts more than its own ticks.
        for start in range(0, len(self), TICK_BLOCK):
            present, where = np.unique(self.code[start : start + TICK_BLOCK], return_index=True)
            for code, at in zip(present.tolist(), where.tolist()):
                first.setdefault(code, start + at)
            if len(first) == wanted:
                break
        return {
            self.codes[code]: self.market_types[self.market_type[at]]
            for code, at in sorted(first.items(), key=lambda item: item[1])
        }

    def first_timestamp(self) -> float | None:
        return self.timestamp[0].item() if len(self) else None

    def last_timestamp(self) -> float | None:
        return self.timestamp[-1].item() if len(self) else None

    def renamed(self, renames: Mapping[str, str]) -> TickColumns:
        """The ticks with codes renamed (data code to traded code): a new code table over the
        same arrays, unless two codes become one."""
        names = [renames.get(code, code) for code in self.codes]
        code = self.code
        if len(set(names)) != len(names):
            unique = list(dict.fromkeys(names))
            lookup = np.array([unique.index(name) for name in names], dtype=np.int32)
            code, names = lookup[self.code], unique
        return self._with(code=code, codes=names)

    def masked(self, keep: Any) -> TickColumns:
        """The ticks where the boolean array `keep` is true, in their order."""
        keep = np.asarray(keep)
        if keep.dtype != np.bool_ or keep.shape != (len(self),):
            raise TickColumnsError(
                f"a mask needs {len(self)} booleans, got {keep.dtype}{keep.shape}"
            )
        return self._taken(keep)

    def _taken(self, selection: slice | NDArray[np.bool_]) -> TickColumns:
        picked = {name: getattr(self, name)[selection] for name in _ARRAYS}
        if self.contract is not None:
            picked["contract"] = self.contract[selection]
        return self._with(**picked)

    def _with(self, **changes: Any) -> TickColumns:
        tables = ("contract", "codes", "market_types", "contracts")
        values = {name: getattr(self, name) for name in (*_ARRAYS, *tables)}
        values.update(changes)
        return TickColumns(**values)

    # Tables in and out.

    @classmethod
    def from_arrow(cls, table: pa.Table | pa.RecordBatch) -> TickColumns:
        """The ticks of an Arrow table; the numeric columns are the table's own memory where
        they have its types, one chunk and no null (a memory-mapped file stays on disk)."""
        if isinstance(table, pa.RecordBatch):
            table = pa.Table.from_batches([table])
        if not isinstance(table, pa.Table):
            raise TypeError(f"expected an Arrow table, got {type(table).__name__}")
        _require_columns(table.column_names)
        texts = {
            name: _encoded(table.column(name), name, nulls=name == "contract")
            for name in _TEXTS
            if name in table.column_names
        }
        return cls._built(table, texts)

    @classmethod
    def from_polars(cls, frame: pl.DataFrame) -> TickColumns:
        """The ticks of a polars table: the numeric columns are shared, not copied, and the
        texts are numbered in polars, with no Arrow copy of them."""
        import polars as pl

        if not isinstance(frame, pl.DataFrame):
            raise TypeError(f"expected a polars DataFrame, got {type(frame).__name__}")
        _require_columns(frame.columns)
        texts = {
            name: _polars_encoded(frame[name], name, nulls=name == "contract")
            for name in _TEXTS
            if name in frame.columns
        }
        numbers = frame.select([name for name in frame.columns if name in _NUMERIC])
        return cls._built(numbers.to_arrow(), texts)

    @classmethod
    def _built(cls, table: pa.Table, texts: Mapping[str, _Encoded]) -> TickColumns:
        """The columns of `table`'s numbers and of the texts already numbered."""
        n = table.num_rows
        numbers = {name: _numbers(table, name, n) for name in _NUMERIC}
        code, codes = texts["code"]
        kind, kinds = texts["market_type"]
        contract, contracts = texts.get("contract", (None, ()))
        return cls(
            numbers["timestamp"],
            code,
            kind.astype(np.int8),
            numbers["close"],
            numbers["qty"],
            numbers["tick_type"],
            numbers["is_simulate"],
            codes,
            kinds,
            # A month column without a month is no contract at all: the dicts lack the key.
            contract if contracts else None,
            contracts,
        )

    @classmethod
    def from_dicts(cls, ticks: Iterable[Mapping[str, Any]]) -> TickColumns:
        """The ticks of tick dicts (a contract column only when some tick has a month)."""
        rows = ticks if isinstance(ticks, Sequence) else list(ticks)
        for index, tick in enumerate(rows):
            if not isinstance(tick, Mapping):
                raise TickColumnsError(f"tick {index} is a {type(tick).__name__}, not a dict")
        months = any(tick.get("contract") for tick in rows)
        try:
            table = pa.Table.from_pylist(list(rows), schema=WITH_CONTRACT if months else SCHEMA)
        except (pa.ArrowInvalid, pa.ArrowTypeError, TypeError, ValueError) as error:
            raise TickColumnsError(f"the tick dicts cannot be held as columns: {error}") from None
        return cls.from_arrow(table)

    def to_arrow(self) -> pa.Table:
        """The table a sweep shares: the layout `from_dicts` would make of the same dicts."""
        columns: list[pa.Array] = [pa.array(self.timestamp)]
        for indices, table in ((self.code, self.codes), (self.market_type, self.market_types)):
            values = pa.array(table, pa.large_string())
            columns.append(pa.DictionaryArray.from_arrays(indices, values).dictionary_decode())
        columns += [pa.array(getattr(self, name)) for name in _ARRAYS[3:]]
        # As for dicts: a month column only when a tick has a month (a slice may have none).
        if self.contract is None or not np.any(self.contract >= 0):
            return pa.Table.from_arrays(columns, schema=SCHEMA)
        months = pa.array(self.contract, mask=self.contract < 0)
        table = pa.array(self.contracts, pa.large_string())
        columns.append(pa.DictionaryArray.from_arrays(months, table).dictionary_decode())
        return pa.Table.from_arrays(columns, schema=WITH_CONTRACT)


def _require_columns(names: Sequence[str]) -> None:
    for name in COLUMNS:
        if name not in names and name not in DEFAULTS:
            present = ", ".join(f'"{column}"' for column in names)
            raise TickColumnsError(f'column "{name}" is missing (the table has {present})')


def _numbers(table: pa.Table, name: str, n: int) -> NDArray[Any]:
    arrow_type, dtype = _NUMERIC[name]
    if name not in table.column_names:
        return np.full(n, DEFAULTS[name], dtype=dtype)
    column = table.column(name)
    _refuse_nulls(column, name)
    kind = column.type
    # No texts: a time stamp of "2024-09-16" must not pass as a number by luck of its digits.
    numeric = pa.types.is_integer(kind) or pa.types.is_floating(kind)
    if not (pa.types.is_boolean(kind) if name == "is_simulate" else numeric):
        expected = "true or false" if name == "is_simulate" else "numbers"
        raise TickColumnsError(f'column "{name}": {kind} values, expected {expected}')
    if kind != arrow_type:
        try:
            column = column.cast(arrow_type)
        except (pa.ArrowInvalid, pa.ArrowNotImplementedError) as error:
            raise TickColumnsError(
                f'column "{name}": {column.type} values cannot be read as {arrow_type}: {error}'
            ) from None
    array: NDArray[Any]
    if column.num_chunks == 1:
        array = column.chunk(0).to_numpy(zero_copy_only=False)
    else:
        # A file read in row groups comes in chunks: one copy into the column, from views.
        parts = [chunk.to_numpy(zero_copy_only=False) for chunk in column.chunks]
        array = np.concatenate(parts) if parts else np.empty(0, dtype=dtype)
    return array


def _refuse_nulls(column: pa.ChunkedArray, name: str) -> None:
    if column.null_count:
        first = pc.index(column.is_null(), True).as_py()
        raise TickColumnsError(f'column "{name}": tick {first} has no value')


def _encoded(column: pa.ChunkedArray, name: str, nulls: bool = False) -> _Encoded:
    """The column's texts as int32 indices into their table in order of first appearance (-1
    for a missing one where `nulls` allows it)."""
    if not nulls:
        _refuse_nulls(column, name)
    kind = column.type
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
        column = column.cast(kind)
    if not (pa.types.is_string(kind) or pa.types.is_large_string(kind) or _is_view(kind)):
        raise TickColumnsError(f'column "{name}": {kind} values, expected texts')
    array = column.combine_chunks() if column.num_chunks != 1 else column.chunk(0)
    encoded = pc.dictionary_encode(array.cast(pa.large_string()))
    indices = encoded.indices.fill_null(-1).cast(pa.int32()).to_numpy(zero_copy_only=False)
    return indices, tuple(encoded.dictionary.to_pylist())


def _polars_encoded(series: pl.Series, name: str, nulls: bool = False) -> _Encoded:
    import polars as pl

    if not nulls and series.null_count():
        first = series.is_null().arg_true()[0]
        raise TickColumnsError(f'column "{name}": tick {first} has no value')
    if isinstance(series.dtype, (pl.Categorical, pl.Enum)):
        series = series.cast(pl.String)
    if series.dtype != pl.String:
        raise TickColumnsError(f'column "{name}": {series.dtype} values, expected texts')
    values = series.drop_nulls().unique(maintain_order=True)
    numbers = pl.int_range(len(values), dtype=pl.Int32, eager=True)
    indices = series.replace_strict(values, numbers, return_dtype=pl.Int32).fill_null(-1)
    return indices.to_numpy(), tuple(values.to_list())


def _is_view(kind: pa.DataType) -> bool:
    check = getattr(pa.types, "is_string_view", None)
    return bool(check and check(kind))


def tick_columns(ticks: Any) -> TickColumns | Sequence[Any]:
    """The ticks as TickColumns where they are a table; other sequences as they are."""
    if isinstance(ticks, TickColumns):
        return ticks
    if isinstance(ticks, (pa.Table, pa.RecordBatch)):
        return TickColumns.from_arrow(ticks)
    if hasattr(ticks, "to_arrow") and hasattr(ticks, "to_dicts"):  # a polars table
        return TickColumns.from_polars(ticks)
    if isinstance(ticks, Sequence):
        return ticks
    return list(ticks)


def timestamps(ticks: Sequence[Mapping[str, Any]]) -> Sequence[float]:
    """The ticks' time stamps: the column itself for TickColumns."""
    if isinstance(ticks, TickColumns):
        return ticks.timestamp  # type: ignore[return-value]
    return [tick["timestamp"] for tick in ticks]
