"""The journal of a sweep, runs.jsonl in its folder: what the sweep is (grid, strategy, settings,
ticks) on the first line, then the row of each run as it finishes, so that --resume goes on
from where an interrupted sweep stopped."""

from __future__ import annotations

import dataclasses
import hashlib
import json
import os
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

from .executors import SweepSetupError

if TYPE_CHECKING:
    from ..readers.trading_calendar import TradingCalendar
    from .worker import RunSettings

JOURNAL_NAME = "runs.jsonl"
# What a resumed sweep must share with the one it goes on with, as the refusal names it.
PARTS = {
    "grid": "grid",
    "strategy": "strategy",
    "settings": "settings (--set, --codes, --config, --capital, --sessions, --holidays and the costs)",
    "ticks": "ticks",
}


class ResumeRefused(SweepSetupError):
    """The folder holds another sweep or no journal that can be read; the message says why."""


def _plain(value: Any) -> Any:
    """`value` as it reads back from the journal, so that the two compare as equals."""
    return json.loads(json.dumps(value))


def _ticks_digest(table: Any) -> str:
    import pyarrow as pa

    # The stream's bytes, into a buffer of their size counted first: a growing buffer copies
    # itself into fresh pages as it grows, several times the cost for a million ticks.
    counted = pa.MockOutputStream()
    with pa.ipc.new_stream(counted, table.schema) as writer:
        writer.write_table(table)
    buffer = pa.allocate_buffer(counted.size())
    with pa.ipc.new_stream(pa.FixedSizeBufferWriter(buffer), table.schema) as writer:
        writer.write_table(table)
    return hashlib.sha256(buffer).hexdigest()


def identity(settings: RunSettings, grid: dict[str, list[Any]], table: Any) -> dict[str, Any]:
    """What makes the rows of two sweeps the same rows: every run's parameters (`grid`), the
    strategy's code, the run settings and the ticks. The metric, the axes and the workers do
    not count."""
    spec = settings.spec
    code = spec.source.encode() if spec.source is not None else spec.pickled
    source = None if code is None else hashlib.sha256(code).hexdigest()
    found: dict[str, Any] = _plain(
        {
            # In order: the order of the names numbers the runs.
            "grid": list(grid.items()),
            "strategy": {"class": spec.class_name, "module": spec.module, "source": source},
            "settings": {
                "products": settings.products,
                "capital": settings.capital,
                "fees": dataclasses.asdict(settings.fees),
                # Only when set, so that a sweep journalled before the setting still resumes.
                **(
                    {"sessions": dataclasses.asdict(settings.sessions)}
                    if settings.sessions.future is not None or settings.sessions.codes
                    else {}
                ),
                **(
                    {"holidays": _calendar_digest(settings.calendar)}
                    if settings.calendar is not None
                    else {}
                ),
                "fixed": settings.fixed,
            },
            "ticks": {"count": table.num_rows, "sha256": _ticks_digest(table)},
        }
    )
    return found


def _calendar_digest(calendar: TradingCalendar) -> str:
    days = "\n".join(sorted(day.isoformat() for day in calendar.closures))
    return hashlib.sha256(days.encode()).hexdigest()


def finished_rows(folder: str, wanted: dict[str, Any]) -> list[dict[str, Any]]:
    """The rows of the runs that ended well in the sweep journalled under `folder` (none when
    there is no journal yet); a run journalled twice counts by its last row. Raises
    ResumeRefused when the journal belongs to another sweep."""
    path = os.path.join(folder, JOURNAL_NAME)
    try:
        with open(path, encoding="utf-8") as file:
            lines = file.read().splitlines()
    except FileNotFoundError:
        return []
    except (OSError, UnicodeDecodeError) as error:
        raise ResumeRefused(f"--resume: cannot read {path}: {error}") from None
    try:
        header = json.loads(lines[0]) if lines else None
    except ValueError:
        header = None
    if not isinstance(header, dict) or not isinstance(header.get("sweep"), dict):
        raise ResumeRefused(f"--resume: {path} is not the journal of a sweep")
    differs = [PARTS[part] for part in PARTS if header["sweep"].get(part) != wanted[part]]
    if differs:
        raise ResumeRefused(
            f"--resume: {folder} holds a sweep with another {' and another '.join(differs)}; "
            "give another --out, or leave out --resume to start that sweep again"
        )
    rows: dict[int, dict[str, Any]] = {}
    for line in lines[1:]:
        try:
            row = json.loads(line)
        except ValueError:
            continue  # the line a killed sweep was writing
        if isinstance(row, dict) and isinstance(row.get("run"), int):
            rows[row["run"]] = row
    return [row for row in rows.values() if row.get("status") == "ok"]


class Journal:
    """Starts the journal afresh with the sweep's identity and the rows kept from before, then
    appends one row per finished run, flushed at once."""

    def __init__(self, folder: str, wanted: dict[str, Any], kept: Sequence[dict[str, Any]]):
        os.makedirs(folder, exist_ok=True)
        self.path = os.path.join(folder, JOURNAL_NAME)
        # Written whole and then swapped in: a sweep killed now leaves the old journal intact.
        partial = self.path + ".partial"
        with open(partial, "w", encoding="utf-8") as file:
            file.write(json.dumps({"sweep": wanted}) + "\n")
            file.writelines(json.dumps(row) + "\n" for row in kept)
        os.replace(partial, self.path)
        self._file = open(self.path, "a", encoding="utf-8")  # noqa: SIM115

    def add(self, row: dict[str, Any]) -> None:
        self._file.write(json.dumps(row) + "\n")
        self._file.flush()

    def close(self) -> None:
        self._file.close()
