"""The tick store: columns that read as the tick dicts the readers gave, built from polars, Arrow
and dicts, cut without copies, and shared by the sweep's workers."""

import io
import textwrap

import numpy as np
import polars as pl
import pyarrow as pa
import pytest
from rich.console import Console
from strategy_files import HOLDER, write_exchange_daily, write_ticks
from support import tick

from vulmer_pallix_backtest.engine import Backtest
from vulmer_pallix_backtest.engine.config import Fees, Sessions
from vulmer_pallix_backtest.engine.console import Silent, positions_module, use_market_clock
from vulmer_pallix_backtest.engine.loading import StrategySpec
from vulmer_pallix_backtest.engine.sessions import plan_sessions
from vulmer_pallix_backtest.engine.ticks import from_arrow, to_arrow
from vulmer_pallix_backtest.readers import InputOptions, read_inputs
from vulmer_pallix_backtest.readers.columns import TickColumns, TickColumnsError
from vulmer_pallix_backtest.sweep.journal import identity
from vulmer_pallix_backtest.sweep.sweeper import SweepPlan, run_sweep
from vulmer_pallix_backtest.sweep.worker import RunSettings

KEYS = ["timestamp", "code", "market_type", "close", "qty", "tick_type", "is_simulate"]
TYPES = [float, str, str, float, int, int, bool]


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    """Each layout the readers know as (paths, options): ours as CSV and Parquet, the
    exchange's daily file, and both merged (ticks with and without a month)."""
    folder = tmp_path_factory.mktemp("columns")
    parquet = write_ticks(folder)
    csv = folder / "ticks.csv"
    pl.read_parquet(parquet).write_csv(csv)
    exchange = write_exchange_daily(folder)
    return {
        "ours csv": ([str(csv)], None),
        "ours parquet": ([str(parquet)], None),
        "exchange": ([str(exchange)], InputOptions(product="MTX")),
        "merged": ([str(exchange), str(parquet)], InputOptions(product="MTX")),
    }


@pytest.mark.parametrize("layout", ["ours csv", "ours parquet", "exchange", "merged"])
def test_every_way_in_gives_the_readers_dicts_with_their_keys_and_types(inputs, layout):
    paths, options = inputs[layout]
    columns = read_inputs(paths, options)
    assert isinstance(columns, TickColumns)
    dicts = list(columns)
    months = layout in ("exchange", "merged")
    keys = KEYS + ["contract"] if months else KEYS
    for one in (dicts[0], dicts[-1], columns[len(columns) // 2]):
        assert list(one) == keys
        assert [type(one[key]) for key in KEYS] == TYPES
    if months:
        assert all(isinstance(t["contract"], str) for t in dicts if t["code"] == "MTX")
        assert (None in {t["contract"] for t in dicts}) == (layout == "merged")

    # The sweep's table reads back alike, as columns and as the dicts its workers made before;
    # its bytes, which name the ticks of a sweep's journal, are those the dicts gave.
    table = to_arrow(columns)
    assert table.equals(to_arrow(dicts))
    assert table.to_pylist() == dicts
    assert from_arrow(table) == dicts
    assert TickColumns.from_dicts(dicts) == dicts
    assert TickColumns.from_polars(pl.DataFrame(dicts, infer_schema_length=None)) == dicts
    # A stretch without a month shares as the dicts of that stretch do.
    if layout == "merged":
        part = columns.masked(columns.contract < 0)
        assert len(part) and part.to_arrow().equals(to_arrow(list(part)))
        assert "contract" not in part.to_arrow().column_names


def test_a_mapped_file_is_read_in_place(inputs, tmp_path):
    columns = read_inputs(*inputs["ours parquet"])
    path = tmp_path / "ticks.arrow"
    table = columns.to_arrow()
    with pa.OSFile(str(path), "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
        writer.write_table(table)
    mapped = pa.ipc.open_file(pa.memory_map(str(path))).read_all()
    shared = TickColumns.from_arrow(mapped)
    for name, dtype in [("timestamp", np.float64), ("close", np.float64), ("qty", np.int64)]:
        data = np.frombuffer(mapped.column(name).chunk(0).buffers()[1], dtype=dtype)
        assert np.shares_memory(getattr(shared, name), data)
    assert shared == columns and shared.codes == columns.codes


def small():
    ticks = [
        tick(0, 100.0, "2330"),
        tick(1, 21000.0, "MXF"),
        tick(2, 0.5, "MTX", simulate=True),
        tick(3, 101.0, "2330"),
        tick(4, 21001.0, "MXF"),
    ]
    return ticks, TickColumns.from_dicts(ticks)


def test_slices_masks_and_renames_share_the_arrays():
    ticks, columns = small()
    assert columns[-1] == ticks[-1] and columns[np.int64(2)] == ticks[2]
    for cut in (slice(1, 4), slice(None, None, -2), slice(9, 12)):
        part = columns[cut]
        assert isinstance(part, TickColumns) and list(part) == ticks[cut]
    assert np.shares_memory(columns[1:4].close, columns.close)

    keep = np.array([tick["code"] != "MXF" for tick in ticks])
    assert columns.masked(keep) == [t for t, kept in zip(ticks, keep) if kept]

    renamed = columns.renamed({"MTX": "TMF"})
    assert renamed.close is columns.close and renamed.code is columns.code
    assert [t["code"] for t in renamed] == ["2330", "MXF", "TMF", "2330", "MXF"]
    # Two codes that become one share one entry of the new table.
    merged = columns.renamed({"MTX": "MXF"})
    assert merged.products() == {"2330": "Stock", "MXF": "Future"}
    assert [t["code"] for t in merged] == ["2330", "MXF", "MXF", "2330", "MXF"]
    assert columns.products() == {"2330": "Stock", "MXF": "Future", "MTX": "Stock"}

    assert (columns.first_timestamp(), columns.last_timestamp()) == (
        ticks[0]["timestamp"],
        ticks[-1]["timestamp"],
    )
    empty = columns[5:]
    assert (len(empty), list(empty), empty.first_timestamp(), empty.products()) == (0, [], None, {})
    with pytest.raises(IndexError):
        columns[5]
    with pytest.raises(AttributeError, match="immutable"):
        columns.codes = ("X",)
    with pytest.raises(ValueError, match="read-only"):
        columns.close[0] = 1.0


GOOD = {
    "timestamp": [1.7e9],
    "code": ["2330"],
    "market_type": ["Stock"],
    "close": [1.0],
    "qty": [1],
}


@pytest.mark.parametrize(
    "change, message",
    [
        ({"close": None}, 'column "close" is missing'),
        ({"close": [None]}, 'column "close": tick 0 has no value'),
        (
            {"timestamp": ["1726448400"]},
            r'column "timestamp": \w+ values, expected numbers',
        ),
        ({"is_simulate": [1]}, 'column "is_simulate": int64 values, expected true or false'),
        ({"market_type": ["Option"]}, "Option is not one of Stock, Future"),
        ({"qty": [1.5]}, 'column "qty": double values cannot be read as int64'),
        ({"code": [2330]}, 'column "code": Int64 values, expected texts'),
    ],
)
def test_bad_tables_are_refused_naming_the_column(change, message):
    values = {**GOOD, **change}
    frame = pl.DataFrame({name: column for name, column in values.items() if column is not None})
    with pytest.raises(TickColumnsError, match=message):
        TickColumns.from_polars(frame)


def test_bad_dicts_and_masks_are_refused():
    ticks, columns = small()
    with pytest.raises(TickColumnsError, match="tick 1 is a list"):
        TickColumns.from_dicts([ticks[0], list(ticks[1].values())])
    with pytest.raises(TickColumnsError, match='column "qty": tick 1 has no value'):
        TickColumns.from_dicts([ticks[0], {**ticks[1], "qty": None}])
    with pytest.raises(TickColumnsError, match="a mask needs 5 booleans"):
        columns.masked(np.ones(4, dtype=bool))
    arrays = [[1.7e9], [0], [0], [1.0], [1], [0], [False], ("2330",)]
    with pytest.raises(TickColumnsError, match='column "qty": float64 values, expected int64'):
        TickColumns(*arrays[:4], [1.5], *arrays[5:])
    with pytest.raises(TickColumnsError, match='column "code": an index outside its table of 1'):
        TickColumns(arrays[0], [1], *arrays[2:])


@pytest.mark.parametrize("choice", [None, "day", "night", "both"])
def test_sessions_planned_on_columns_as_on_dicts(inputs, choice):
    use_market_clock()
    columns = read_inputs(*inputs["ours parquet"])
    products = columns.products()
    sessions = Sessions.from_value(choice)
    on_columns = plan_sessions(columns, products, sessions)
    on_dicts = plan_sessions(list(columns), products, sessions)
    assert (on_columns.choices, on_columns.texts) == (on_dicts.choices, on_dicts.texts)
    assert on_columns.ticks == on_dicts.ticks
    if choice in ("day", "night"):
        assert "left out" in on_columns.texts["MXF"]


GUARDED = HOLDER + textwrap.dedent(
    """
    import sys

    # What only a run that writes files needs.
    WRITERS = (
        "vulmer_pallix_backtest.engine.report_page",
        "vulmer_pallix_backtest.engine.tear_sheet",
        "vulmer_pallix_backtest.engine.run_files",
        "vulmer_pallix_backtest.sweep.page",
    )


    class Guarded(Holder):
        @dataclass
        class Params(Holder.Params):
            in_worker: bool = False

        def on_start(self):
            loaded = [name for name in WRITERS if name in sys.modules]
            if self.params.in_worker and loaded:
                raise RuntimeError(f"the worker loaded {loaded}")
            super().on_start()
    """
)


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::FutureWarning")
def test_a_pool_sweep_over_columns_gives_the_lone_runs_over_dicts(inputs, tmp_path):
    (tmp_path / "guarded.py").write_text(GUARDED)
    spec = StrategySpec.parse(f"{tmp_path / 'guarded.py'}:Guarded")
    columns = read_inputs(*inputs["ours parquet"])
    dicts = list(columns)
    fees = Fees()
    products = {"2330": "Stock", "MXF": "Future"}
    settings = RunSettings(spec, products, 4_000_000, fees, {"in_worker": True})
    grid = {"hold": [4, 9]}
    plan = SweepPlan(settings=settings, grid=grid, workers=2, folder=str(tmp_path / "out"))
    outcome = run_sweep(plan, columns, Console(file=io.StringIO()))

    positions = positions_module()
    saved, positions.console = positions.console, Silent()
    try:
        lone = {
            hold: Backtest(spec.load(), dicts, {"hold": hold}, products, 4_000_000, fees)
            .run()
            .to_dict()
            for hold in grid["hold"]
        }
    finally:
        positions.console = saved
    for done in outcome.outcomes.values():
        assert done["status"] == "ok", done["error"]
        result = {key: value for key, value in done["result"].items() if key != "seconds"}
        expected = lone[done["params"]["hold"]]
        expected = {key: value for key, value in expected.items() if key != "seconds"}
        assert result == {**expected, "params": {**expected["params"], "in_worker": True}}
        assert result["trades"]
    # A sweep journalled over the dicts resumes over the columns.
    assert identity(settings, grid, to_arrow(columns)) == identity(settings, grid, to_arrow(dicts))
