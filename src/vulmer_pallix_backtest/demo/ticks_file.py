"""Kept for the code that reads ticks through the demo package; the readers live in
`vulmer_pallix_backtest.readers`."""

from ..readers import COLUMNS, TicksFileError, products_of, read_ticks, save_ticks

__all__ = ["COLUMNS", "TicksFileError", "products_of", "read_ticks", "save_ticks"]
