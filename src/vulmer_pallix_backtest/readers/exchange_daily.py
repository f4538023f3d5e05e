"""The futures exchange's daily tick files: one file a trading day with every trade of every
futures product, in the exchange's own columns.

What the exchange's layout means for replay:
- `成交數量(B+S)` counts both sides of each trade, so a trade's quantity is half of it;
- a contract month holding "/" is a spread trade whose price is the spread, not a price;
- a month followed by "W1", "W2", ... is a weekly contract, traded beside the monthly ones;
- the night session (15:00 to 05:00) may date its rows after midnight by the calendar day or by
  the day the session opened, and only the order of the rows tells which.

Every monthly contract of the product is kept, each tick with its month in `contract`: which month
a run trades on which day, and how it rolls, is the engine's choice (see `engine/rolls.py`).
"""

from __future__ import annotations

import difflib
import io
from dataclasses import dataclass

import polars as pl

from ..market import FUTURE_NIGHT_SESSION, MARKET_ZONE
from .errors import TicksFileError, where
from .layout import ROW, TYPES, Problem

HEADER = (
    "成交日期",
    "商品代號",
    "到期月份(週別)",
    "成交時間",
    "成交價格",
    "成交數量(B+S)",
    "近月價格",
    "遠月價格",
    "開盤集合競價",
)
_KEYS = ("date", "product", "month", "time", "price", "volume", "near", "far", "auction")
COLUMN_OF = dict(zip(_KEYS, HEADER))
# The feed's tick kinds are 0 (unknown side), 1 (at the ask) and 2 (at the bid); the opening
# auction's match is told apart by a kind of its own rather than dropped.
TRADE_TICK_TYPE = 0
OPENING_AUCTION_TICK_TYPE = 3
AUCTION_MARK = "*"
MONTH = r"^\d{6}$"
MONTH_OR_WEEK = r"^\d{6}(W\d)?$"
WEEKLY_SUFFIX = r"W\d$"
# The night session's end as the files write times (HHMMSS as a number): 50000 for 05:00:00.
AFTER_MIDNIGHT_END = int(FUTURE_NIGHT_SESSION.close.strftime("%H%M%S"))


class NothingSelected(TicksFileError):
    """The file holds no trade of the chosen product or contract: fatal only when no file of
    the input does, since products start and contracts expire within a month of files."""


@dataclass(frozen=True)
class Selection:
    """The product and contract to take from the exchange's files; None lets the file decide
    (its only product; every monthly contract, weeklies left out)."""

    product: str | None = None
    contract: str | None = None


def _fields(line: str) -> tuple[str, ...]:
    fields = [field.strip() for field in line.split(",")]
    while fields and not fields[-1]:
        fields.pop()
    return tuple(fields)


def is_exchange_text(text: str) -> bool:
    return _fields(text.split("\n", 1)[0].lstrip("\ufeff").rstrip("\r")) == HEADER


def _near_miss(word: str, choices: list[str]) -> str:
    close = difflib.get_close_matches(word, choices, n=1, cutoff=0.5)
    return f"; did you mean {close[0]}?" if close else ""


def _product(frame: pl.DataFrame, source: str, wanted: str | None) -> str:
    products = frame["product"].unique(maintain_order=True).to_list()
    if wanted is None:
        if len(products) > 1:
            listed = ", ".join(products)
            raise TicksFileError(
                f"{source}: the file holds {len(products)} products ({listed}): choose one "
                "with --product"
            )
        only: str = products[0]
        return only
    for product in products:
        if product.upper() == wanted.upper():
            found: str = product
            return found
    raise NothingSelected(
        f"{source}: no trade of product {wanted} (the file holds {', '.join(products)})"
        + _near_miss(wanted.upper(), products)
    )


def _contracts(
    frame: pl.DataFrame, source: str, product: str, contract: str | None
) -> pl.DataFrame:
    months = frame["month"]
    if contract is None:
        return frame.filter(~months.str.contains(WEEKLY_SUFFIX))
    chosen = frame.filter(months.str.to_uppercase() == contract.upper())
    if chosen.height == 0:
        listed = frame.filter(~months.str.contains("/"))["month"].unique().sort().to_list()
        raise NothingSelected(
            f"{source}: no trade of {product} contract {contract} (the file holds "
            f"{', '.join(listed)})" + _near_miss(contract.upper(), listed)
        )
    return chosen


def _first_problem(
    frame: pl.DataFrame, checks: dict[str, list[tuple[pl.Expr, str]]]
) -> Problem | None:
    found: Problem | None = None
    for key, column_checks in checks.items():
        for mask, reason in column_checks:
            hits = frame.select(mask.fill_null(True)).to_series().arg_true()
            if len(hits) and (found is None or hits[0] < found.row):
                index = hits[0]
                found = Problem(index, key, f'value "{frame[key][index]}" {reason}')
    return found


def _checked(frame: pl.DataFrame, source: str, weekly_allowed: bool) -> pl.DataFrame:
    price = pl.col("price").cast(pl.Float64, strict=False)
    volume = pl.col("volume").cast(pl.Float64, strict=False)
    month_rule = MONTH_OR_WEEK if weekly_allowed else MONTH
    checks = {
        "date": [
            (
                pl.col("date").str.to_date("%Y%m%d", strict=False).is_null(),
                "is not a date (YYYYMMDD)",
            )
        ],
        "month": [(~pl.col("month").str.contains(month_rule), "is not a contract month (YYYYMM)")],
        "time": [
            (
                ~pl.col("time").str.contains(r"^\d{1,6}$")
                | pl.col("time").str.zfill(6).str.to_time("%H%M%S", strict=False).is_null(),
                "is not a time (HHMMSS)",
            )
        ],
        "price": [
            (price.is_null() | ~price.is_finite(), "is not a number"),
            (price <= 0, "is not a positive price"),
        ],
        "volume": [
            (volume.is_null() | (volume != volume.floor()), "is not a whole number"),
            (volume < 0, "must not be negative"),
            (
                volume % 2 != 0,
                "is odd: the column counts both sides of each trade, so it must be even",
            ),
        ],
        "auction": [
            (~pl.col("auction").is_in(["", "-", AUCTION_MARK]), f'is not "{AUCTION_MARK}" or empty')
        ],
    }
    problem = _first_problem(frame, checks)
    if problem is not None:
        place = where(source, frame[ROW][problem.row], True, COLUMN_OF[problem.column])
        raise TicksFileError(f"{place}: {problem.text}")
    return frame


def _calendar_moments(frame: pl.DataFrame) -> pl.Expr:
    """The moment of each row, rows after midnight moved to the next day where the file dates
    them by the day their session opened: there the time goes back past midnight while the
    date stays, and the next row after 05:00 (or a new date) ends the shift."""
    time = pl.col("time").cast(pl.Int64)
    same_date = pl.col("date") == pl.col("date").shift(1)
    crossed = (
        same_date
        & (time < time.shift(1))
        & (time <= AFTER_MIDNIGHT_END)
        & (time.shift(1) > AFTER_MIDNIGHT_END)
    )
    ended = ~same_date.fill_null(False) | (time > AFTER_MIDNIGHT_END)
    shifted = (
        pl.when(crossed).then(True).when(ended).then(False).otherwise(None).forward_fill()
    ).fill_null(False)
    day = pl.col("date").str.to_date("%Y%m%d")
    moment = day.dt.combine(pl.col("time").str.zfill(6).str.to_time("%H%M%S"))
    return moment + pl.duration(days=shifted.cast(pl.Int64))


def read_exchange_daily(text: str, source: str, selection: Selection) -> pl.DataFrame:
    """The trades of one exchange file as ticks in our columns (code: the product symbol,
    which the contract-value table knows; contract: the month, a weekly one with its week),
    with the file row of each."""
    try:
        raw = pl.read_csv(io.BytesIO(text.encode()), infer_schema=False, truncate_ragged_lines=True)
    except pl.exceptions.PolarsError as error:
        reason = str(error).strip().splitlines()[0]
        raise TicksFileError(f"{source}: cannot be read as CSV: {reason}") from error
    frame = raw.select(
        pl.col(name).fill_null("").str.strip_chars().alias(key)
        for name, key in zip(raw.columns[: len(HEADER)], _KEYS)
    ).with_row_index(ROW)
    if frame.height == 0:
        raise TicksFileError(f"{source}: the file holds no trades")

    product = _product(frame, source, selection.product)
    frame = frame.filter(pl.col("product") == product, ~pl.col("month").str.contains("/"))
    frame = _contracts(frame, source, product, selection.contract)
    if frame.height == 0:
        raise NothingSelected(
            f"{source}: {product} has only spread trades and weekly contracts here; name one "
            "with --contract"
        )
    frame = _checked(frame, source, weekly_allowed=selection.contract is not None)
    frame = frame.with_columns(moment=_calendar_moments(frame))

    return frame.select(
        timestamp=pl.col("moment")
        .dt.replace_time_zone(MARKET_ZONE)
        .dt.epoch("s")
        .cast(TYPES["timestamp"]),
        code=pl.lit(product),
        market_type=pl.lit("Future"),
        close=pl.col("price").cast(pl.Float64),
        qty=(pl.col("volume").cast(pl.Float64) // 2).cast(pl.Int64),
        tick_type=pl.when(pl.col("auction") == AUCTION_MARK)
        .then(OPENING_AUCTION_TICK_TYPE)
        .otherwise(TRADE_TICK_TYPE)
        .cast(pl.Int64),
        is_simulate=pl.lit(False),
        contract=pl.col("month").str.to_uppercase(),
        **{ROW: pl.col(ROW).cast(pl.Int64)},
    )
