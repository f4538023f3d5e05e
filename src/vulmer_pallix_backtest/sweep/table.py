"""The rows of a sweep: one per run with its parameters and metrics, ranked by one metric and
written as CSV and Parquet."""

from __future__ import annotations

import math
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from ..engine.result import METRICS, Result

if TYPE_CHECKING:
    import polars as pl

METRIC_COLUMNS = (
    "net_profit",
    "sharpe",
    "max_drawdown",
    "profit_factor",
    "win_rate",
    "expectancy",
    "trades",
    "final_capital",
)


def row_of(outcome: dict[str, Any], names: Sequence[str]) -> dict[str, Any]:
    """The row of one run: `run`, `status`, the swept parameters, the metrics, `seconds`,
    `error`."""
    row: dict[str, Any] = {"run": outcome["run"], "status": outcome["status"]}
    row.update({name: outcome["params"].get(name) for name in names})
    metrics = Result.from_dict(outcome["result"]).metrics() if outcome["result"] is not None else {}
    row.update({column: metrics.get(column) for column in METRIC_COLUMNS})
    row["seconds"] = outcome["seconds"]
    row["error"] = outcome["error"]
    return row


def ranked(rows: Sequence[dict[str, Any]], metric: str) -> list[dict[str, Any]]:
    """The successful runs, best first by `metric`; runs without a value come last, ties keep
    the order of the runs."""
    larger_is_better = METRICS[metric]

    def key(row: dict[str, Any]) -> tuple[Any, ...]:
        value = row[metric]
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return (1, 0.0, row["run"])
        return (0, -value if larger_is_better else value, row["run"])

    return sorted((row for row in rows if row["status"] == "ok"), key=key)


def rows_frame(rows: Sequence[dict[str, Any]], names: Sequence[str]) -> pl.DataFrame:
    """The rows in the order of the runs, one column per field of `row_of`, the ratios as
    floats even where every run left them empty."""
    import polars as pl

    ordered = sorted(rows, key=lambda row: row["run"])
    columns = ["run", "status", *names, *METRIC_COLUMNS, "seconds", "error"]
    frame = pl.DataFrame(
        [{column: row.get(column) for column in columns} for row in ordered],
        infer_schema_length=None,
    )
    if frame.width == 0:
        frame = pl.DataFrame({column: [] for column in columns})
    for column in ("sharpe", "max_drawdown", "profit_factor", "win_rate", "expectancy"):
        frame = frame.with_columns(pl.col(column).cast(pl.Float64))
    return frame


def write_rows(
    rows: Sequence[dict[str, Any]], names: Sequence[str], folder: str
) -> tuple[str, str]:
    """runs.csv and runs.parquet under `folder`, in the order of the runs."""
    frame = rows_frame(rows, names)
    os.makedirs(folder, exist_ok=True)
    csv_path, parquet_path = os.path.join(folder, "runs.csv"), os.path.join(folder, "runs.parquet")
    frame.write_csv(csv_path)
    frame.write_parquet(parquet_path)
    return csv_path, parquet_path
