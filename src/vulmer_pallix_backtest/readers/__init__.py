"""Tick readers: our own layout, the futures exchange's daily tick files and any CSV or Parquet
file by a column mapping, all through `read_inputs`."""

from .errors import TicksFileError
from .inputs import InputOptions, add_input_options, input_options, read_inputs, read_ticks
from .layout import COLUMNS, products_of, save_ticks

__all__ = [
    "COLUMNS",
    "InputOptions",
    "TicksFileError",
    "add_input_options",
    "input_options",
    "products_of",
    "read_inputs",
    "read_ticks",
    "save_ticks",
]
