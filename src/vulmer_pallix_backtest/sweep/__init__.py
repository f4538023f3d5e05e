"""Parameter sweeps: one backtest per point of a grid, on local worker processes or on Ray.

From Python, `Sweep(strategy, ticks, grid).run()` gives a `SweepResult`, and
`.walk_forward(train=60, test=20)` a `WalkForwardResult`. The names load their
module on first use, so that a worker process that imports `sweep.worker` loads no more.
"""

from __future__ import annotations

import importlib
from typing import TYPE_CHECKING, Any

if TYPE_CHECKING:
    from .api import Sweep, SweepResult
    from .executors import SweepSetupError
    from .walk_forward import WalkForwardResult
    from .windows import WindowsError

_LAZY = {
    "Sweep": "api",
    "SweepResult": "api",
    "SweepSetupError": "executors",
    "WalkForwardResult": "walk_forward",
    "WindowsError": "windows",
}

__all__ = ["Sweep", "SweepResult", "SweepSetupError", "WalkForwardResult", "WindowsError"]


def __getattr__(name: str) -> Any:
    if name in _LAZY:
        return getattr(importlib.import_module(f".{_LAZY[name]}", __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
