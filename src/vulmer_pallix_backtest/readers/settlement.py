"""The futures exchange's final settlement prices: the price at which each expiring contract
month settled, as the exchange publishes them for download.

Two layouts are read: one row per contract month with a column per product (最後結算日,
契約月份, then 臺股期貨, 小型臺指, ... or headers naming the symbol, such as "TX"), and one row
per product and month (商品代號 or 契約, 契約月份 or 到期月份(週別), 最後結算價). Files come in
Big5 (cp950) or UTF-8 with or without a byte-order mark; prices may carry thousands commas.
"""

from __future__ import annotations

import io
import re

import polars as pl

from .errors import TicksFileError, where
from .sources import Source, decode

MONTH_HEADERS = ("契約月份", "到期月份(週別)")
PRODUCT_HEADERS = ("商品代號", "契約")
PRICE_HEADER = "最後結算價"
# The exchange's names of the index futures in the one-column-per-product layout.
PRODUCT_NAMES = {
    "臺股期貨": "TX",
    "小型臺指": "MTX",
    "小型臺指期貨": "MTX",
    "微型臺指": "TMF",
    "微型臺指期貨": "TMF",
    "電子期貨": "TE",
    "金融期貨": "TF",
    "小型電子期貨": "ZEF",
    "小型金融期貨": "ZFF",
    "非金電期貨": "XIF",
    "櫃買期貨": "GTF",
}
_SYMBOL_IN_HEADER = re.compile(r"\(([A-Z0-9]{2,4})\)$")
_MONTH = re.compile(r"^(\d{6})(W\d)?$")
# A product's cell with no settlement that month.
_EMPTY = ("", "-", "--")

Prices = dict[tuple[str, str], float]  # (product symbol, contract month): final settlement price


class SettlementFileError(TicksFileError):
    """The settlement prices cannot be used; the message names the file, the row and column."""


def _is_settlement_text(text: str) -> bool:
    header = text.split("\n", 1)[0]
    return any(name in header for name in (*MONTH_HEADERS, PRICE_HEADER))


def _frame(path: str) -> pl.DataFrame:
    data = Source(path, path).read()
    try:
        text = decode(data, path, None, _is_settlement_text)
    except TicksFileError as error:
        raise SettlementFileError(str(error)) from None
    try:
        frame = pl.read_csv(io.BytesIO(text.encode()), infer_schema=False)
    except pl.exceptions.PolarsError as error:
        reason = str(error).strip().splitlines()[0]
        raise SettlementFileError(f"{path}: cannot be read as CSV: {reason}") from error
    frame = frame.rename({name: name.strip() for name in frame.columns})
    return frame.select(pl.all().fill_null("").str.strip_chars())


def _month(text: str, path: str, row: int, column: str) -> str:
    month = text.replace("/", "").replace("-", "").upper()
    if _MONTH.match(month) is None:
        place = where(path, row, True, column)
        raise SettlementFileError(f'{place}: value "{text}" is not a contract month (YYYYMM)')
    return month


def _price(text: str, path: str, row: int, column: str) -> float:
    try:
        price = float(text.replace(",", ""))
    except ValueError:
        price = float("nan")
    if not price > 0 or price == float("inf"):
        place = where(path, row, True, column)
        raise SettlementFileError(f'{place}: value "{text}" is not a positive price')
    return price


def _product_of(header: str) -> str | None:
    found = _SYMBOL_IN_HEADER.search(header)
    if found is not None:
        return found[1]
    if header.upper() in PRODUCT_NAMES.values():
        return header.upper()
    return PRODUCT_NAMES.get(header)


def _first_of(frame: pl.DataFrame, names: tuple[str, ...]) -> str | None:
    return next((name for name in names if name in frame.columns), None)


def read_settlement_prices(path: str) -> Prices:
    """The final settlement price of every product and contract month of the file."""
    frame = _frame(path)
    month_column = _first_of(frame, MONTH_HEADERS)
    if month_column is None:
        raise SettlementFileError(
            f"{path}: no column {' or '.join(MONTH_HEADERS)}: not a file of final settlement "
            f"prices (its columns: {', '.join(frame.columns)})"
        )
    product_column = _first_of(frame, PRODUCT_HEADERS)
    prices: Prices = {}
    if product_column is not None and PRICE_HEADER in frame.columns:
        for row, values in enumerate(frame.iter_rows(named=True)):
            if values[PRICE_HEADER] in _EMPTY:
                continue
            key = (
                values[product_column].upper(),
                _month(values[month_column], path, row, month_column),
            )
            prices[key] = _price(values[PRICE_HEADER], path, row, PRICE_HEADER)
        return prices
    found = {name: _product_of(name) for name in frame.columns if name != month_column}
    products = {name: symbol for name, symbol in found.items() if symbol is not None}
    if not products:
        raise SettlementFileError(
            f"{path}: no column of a product's prices (such as 臺股期貨 or TX) beside "
            f"{month_column}"
        )
    for row, values in enumerate(frame.iter_rows(named=True)):
        month = _month(values[month_column], path, row, month_column)
        for name, symbol in products.items():
            if values[name] not in _EMPTY:
                prices[symbol, month] = _price(values[name], path, row, name)
    return prices
