"""The grid of a sweep: `name=v1,v2,...` lists and `name=start:stop:step` ranges (the stop
included), or lists of values given from Python, converted and checked by the declared types of
the strategy's parameters."""

from __future__ import annotations

import itertools
from collections.abc import Iterable, Mapping, Sequence
from decimal import Decimal, InvalidOperation
from typing import Any

from ..engine.params import ParamsError, convert_value, describe, field_types, type_name

MAX_RANGE_VALUES = 10_000


def _range(params_class: type, name: str, text: str) -> list[Any]:
    parts = text.split(":")
    if len(parts) != 3:
        raise ParamsError(f"--grid {name}={text}: a range is start:stop:step")
    kind = field_types(params_class)[name]
    if kind not in (int, float):
        raise ParamsError(
            f"--grid {name}={text}: a range needs an int or float parameter, not {type_name(kind)}"
        )
    try:
        # Decimal steps, so that 0.1:0.5:0.1 gives 0.5 and not 0.49999999999999994.
        start, stop, step = (Decimal(part.strip()) for part in parts)
    except InvalidOperation:
        raise ParamsError(f"--grid {name}={text}: start, stop and step must be numbers") from None
    if step <= 0 or stop < start:
        raise ParamsError(
            f"--grid {name}={text}: the step must be above 0 and stop not below start"
        )
    count = int((stop - start) / step) + 1
    if count > MAX_RANGE_VALUES:
        raise ParamsError(f"--grid {name}={text}: {count} values are too many")
    values = [start + i * step for i in range(count)]
    if kind is int:
        if any(value != value.to_integral_value() for value in values):
            raise ParamsError(f"--grid {name}={text}: {name} takes whole numbers")
        return [int(value) for value in values]
    return [float(value) for value in values]


def _known(params_class: type, name: str) -> None:
    if name not in field_types(params_class):
        raise ParamsError(
            f"unknown parameter {name!r}; the parameters are: {describe(params_class)}"
        )


# Values of these types are checked by their text, as the command line's would be, so that 2.5
# for an int or 1 for a bool is refused here rather than deep inside one run.
_AS_TEXT = (bool, int, float, str)


def check_grid(params_class: type, grid: Mapping[str, Iterable[Any]]) -> dict[str, list[Any]]:
    """A grid given as lists of values, refused and converted as `parse_grid` refuses and
    converts its texts; values of other types are taken as they are."""
    checked: dict[str, list[Any]] = {}
    for name, given in grid.items():
        _known(params_class, name)
        if isinstance(given, (str, bytes)) or not isinstance(given, Iterable):
            raise ParamsError(f"grid {name}: give a list of values, not {given!r}")
        values = [
            convert_value(params_class, name, str(value)) if isinstance(value, _AS_TEXT) else value
            for value in given
        ]
        if not values:
            raise ParamsError(f"grid {name}: no values")
        try:
            checked[name] = list(dict.fromkeys(values))  # a value given twice is run once
        except TypeError:
            checked[name] = values
    return checked


def parse_grid(params_class: type, assignments: Sequence[str]) -> dict[str, list[Any]]:
    """Each swept parameter with its values, in the order given; refuses unknown names and bad
    values with the list of the parameters."""
    grid: dict[str, list[Any]] = {}
    for assignment in assignments:
        name, sep, text = assignment.partition("=")
        name = name.strip()
        if not sep or not name or not text.strip():
            raise ParamsError(
                f"--grid {assignment!r} is not name=values; the parameters are: "
                f"{describe(params_class)}"
            )
        _known(params_class, name)
        if name in grid:
            raise ParamsError(f"--grid {name} is given twice")
        if ":" in text and "," not in text:
            values = _range(params_class, name, text)
        else:
            values = [
                convert_value(params_class, name, item.strip())
                for item in text.split(",")
                if item.strip()
            ]
        grid[name] = list(dict.fromkeys(values))  # a value given twice is run once
    return grid


def points(grid: dict[str, list[Any]], fixed: dict[str, Any] | None = None) -> list[dict[str, Any]]:
    """Every combination, the first parameter varying slowest; `fixed` values come along."""
    names = list(grid)
    return [
        {**(fixed or {}), **dict(zip(names, combination))}
        for combination in itertools.product(*(grid[name] for name in names))
    ]
