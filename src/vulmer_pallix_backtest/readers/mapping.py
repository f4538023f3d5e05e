"""Any other tick file: the user's column names mapped onto ours, and date-time texts turned
into the seconds since 1970 that the quote store takes."""

from __future__ import annotations

from datetime import datetime
from zoneinfo import ZoneInfo

import polars as pl

from ..market import MARKET_ZONE
from .errors import TicksFileError, where
from .layout import ROW, missing_column
from .options import ISO

# Naive texts are the market's local time, as every exchange and broker in Taiwan writes them.
_ZONE = ZoneInfo(MARKET_ZONE)


def _seconds_of_texts(
    series: pl.Series, time_format: str, source: str, is_csv: bool, rows: pl.Series
) -> pl.Series:
    values: list[float | None] = []
    for index, text in enumerate(series.to_list()):
        if text is None or not text.strip():
            values.append(None)  # reported as missing with the other columns
            continue
        try:
            if time_format == ISO:
                moment = datetime.fromisoformat(text.strip())
            else:
                moment = datetime.strptime(text.strip(), time_format)
        except ValueError:
            place = where(source, rows[index], is_csv, series.name)
            shown = "ISO 8601" if time_format == ISO else f'"{time_format}"'
            raise TicksFileError(
                f'{place}: value "{text}" is not a date-time of --time-format {shown}'
            ) from None
        if moment.tzinfo is None:
            moment = moment.replace(tzinfo=_ZONE)
        values.append(moment.timestamp())
    return pl.Series(series.name, values, dtype=pl.Float64)


def mapped(
    frame: pl.DataFrame,
    columns: dict[str, str],
    time_format: str | None,
    source: str,
    is_csv: bool,
) -> pl.DataFrame:
    """`frame` with the user's columns under our names and its time stamps in seconds."""
    for ours, theirs in columns.items():
        if theirs not in frame.columns:
            given = f' (given for "{ours}" by --columns)'
            raise TicksFileError(missing_column(source, theirs, frame, given))
    # A column of the file that already bears one of our mapped names gives way to the mapping.
    frame = frame.with_columns(pl.col(theirs).alias(ours) for ours, theirs in columns.items())
    frame = frame.with_row_index(ROW) if ROW not in frame.columns else frame

    if "timestamp" in frame.columns:
        stamps = frame["timestamp"]
        if isinstance(stamps.dtype, pl.Datetime):
            zone = stamps.dtype.time_zone
            aware = stamps if zone else stamps.dt.replace_time_zone(MARKET_ZONE)
            seconds = aware.dt.epoch("us").cast(pl.Float64) / 1_000_000
            frame = frame.with_columns(seconds.alias("timestamp"))
        elif time_format is not None:
            if stamps.dtype != pl.String:
                raise TicksFileError(
                    f"{where(source, column='timestamp')} holds {stamps.dtype} values, not the "
                    "texts --time-format reads"
                )
            seconds = _seconds_of_texts(stamps, time_format, source, is_csv, frame[ROW])
            frame = frame.with_columns(seconds)
    return frame
