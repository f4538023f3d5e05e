"""How a strategy class handed over as an object reaches a sweep's worker processes: by module
and name when a new process can import it, else pickled by value; when nothing can carry it,
the caller keeps the runs in its own process."""

from __future__ import annotations

import sys
from dataclasses import dataclass
from typing import Any

from ..engine.loading import StrategySpec

NOTEBOOK_EXTRA = "pip install 'vulmer_pallix_backtest[notebook]'"


@dataclass(frozen=True)
class Carried:
    """The spec the workers load the class by, or None with the reason it cannot reach them."""

    spec: StrategySpec | None
    why_not: str = ""


def _pickler() -> Any | None:
    """cloudpickle, or the copy Ray ships."""
    try:
        import cloudpickle
    except ImportError:
        pass
    else:
        return cloudpickle
    try:
        from ray import cloudpickle as bundled
    except ImportError:
        return None
    return bundled


def carry(strategy_class: type) -> Carried:
    spec = StrategySpec.of_class(strategy_class)
    if spec is not None:
        return Carried(spec)
    module_name, name = strategy_class.__module__, strategy_class.__qualname__
    where = "a notebook or __main__" if module_name == "__main__" else f"module {module_name}"
    pickler = _pickler()
    if pickler is None:
        return Carried(
            None,
            f"{name} is defined in {where}, which worker processes cannot import, and "
            f"cloudpickle, which would carry it to them, is not installed ({NOTEBOOK_EXTRA})",
        )
    # Registered, the whole module goes by value: helpers and constants beside the class too,
    # which a new process could not import by name either.
    module = sys.modules.get(module_name)
    registered = module is not None and module_name not in pickler.list_registry_pickle_by_value()
    if registered:
        pickler.register_pickle_by_value(module)
    try:
        data = pickler.dumps(strategy_class)
    # Whatever the class holds that cannot be pickled, the runs can still go here.
    except Exception as error:  # noqa: BLE001
        return Carried(None, f"{name} cannot be pickled for the worker processes: {error}")
    finally:
        if registered:
            pickler.unregister_pickle_by_value(module)
    return Carried(StrategySpec(f"{module_name}:{name}", strategy_class.__name__, pickled=data))
