"""Tick readers: our own layout, the futures exchange's daily tick files and any CSV or Parquet
file by a column mapping, all through `read_inputs`.

The readers load the table package, which takes a while; the names that need it are loaded on
first use, so that a command line can add the input options and answer `--help` without it.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

from .errors import TicksFileError
from .options import COLUMNS, InputOptions, add_input_options, input_options

if TYPE_CHECKING:
    from .columns import TickColumns, TickColumnsError
    from .inputs import read_inputs, read_ticks
    from .layout import products_of, save_ticks

_LAZY = {
    "TickColumns": "columns",
    "TickColumnsError": "columns",
    "read_inputs": "inputs",
    "read_ticks": "inputs",
    "products_of": "layout",
    "save_ticks": "layout",
}

__all__ = [
    "COLUMNS",
    "InputOptions",
    "TickColumns",
    "TickColumnsError",
    "TicksFileError",
    "add_input_options",
    "input_options",
    "products_of",
    "read_inputs",
    "read_ticks",
    "save_ticks",
]


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        return getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
