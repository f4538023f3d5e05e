"""The one error every reader raises, so that the command line answers any bad input alike."""

from __future__ import annotations


class TicksFileError(Exception):
    """The ticks cannot be replayed; the message names the file, the row and the column."""


def where(
    source: str, row: int | None = None, is_csv: bool = True, column: str | None = None
) -> str:
    """The place of a problem as the messages show it; `row` counts data rows from 0."""
    details = []
    if column is not None:
        details.append(f'column "{column}"')
    if row is not None:
        place = f"row {row + 1}"
        if is_csv:
            # Both counts: an editor shows lines, a table program shows rows.
            place += f" (line {row + 2} of the file)"
        details.append(place)
    return f"{source}: {', '.join(details)}" if details else source
