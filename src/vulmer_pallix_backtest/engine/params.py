"""A strategy's parameters: its nested `Params` dataclass, filled from names and texts."""

from __future__ import annotations

import builtins
import dataclasses
import sys
import types
import typing
from collections.abc import Iterable, Mapping
from typing import Any, Literal, Union

TRUE_TEXTS = ("true", "yes", "on", "1")
FALSE_TEXTS = ("false", "no", "off", "0")
NONE_TEXTS = ("none", "null")


# `int | None` evaluates to types.UnionType from 3.10 on, a typing.Union before.
UNION_TYPES: tuple[Any, ...] = (Union, getattr(types, "UnionType", Union))


class ParamsError(ValueError):
    """A parameter name or value the strategy does not take; the message lists what it takes."""


def _evaluate(text: str, namespace: dict[str, Any]) -> Any:
    """One annotation text as a type; `X | None` also where the running Python cannot evaluate
    it (before 3.10); a name that cannot be resolved stays text, so its values are texts."""
    try:
        # The annotations of the user's own class, in the namespace of its module.
        return eval(text, namespace)
    except TypeError:
        if "|" not in text:
            return text
        parts = tuple(_evaluate(part.strip(), namespace) for part in text.split("|"))
        return Union[parts]
    except Exception:  # noqa: BLE001 - any unresolvable hint is taken as text
        return text


def _hints(params_class: type) -> dict[str, Any]:
    module = sys.modules.get(params_class.__module__)
    namespace = {**vars(builtins), **vars(typing), **(vars(module) if module else {})}
    try:
        return typing.get_type_hints(params_class, vars(module) if module else None)
    # One hint that cannot be evaluated must not turn the others into texts too.
    except Exception:  # noqa: BLE001
        hints = {}
        for field in dataclasses.fields(params_class):
            kind = field.type
            hints[field.name] = _evaluate(kind, namespace) if isinstance(kind, str) else kind
        return hints


def type_name(kind: Any) -> str:
    if isinstance(kind, type):
        return kind.__name__
    origin = typing.get_origin(kind)
    if origin is Literal:
        return " | ".join(repr(choice) for choice in typing.get_args(kind))
    if origin in UNION_TYPES:
        return " | ".join(type_name(arg) for arg in typing.get_args(kind))
    return str(kind).replace("typing.", "")


def describe(params_class: type) -> str:
    """The parameters as "name (type, default value)", for messages and --help."""
    hints = _hints(params_class)
    parts = []
    for field in dataclasses.fields(params_class):
        default = field.default
        if default is dataclasses.MISSING and field.default_factory is not dataclasses.MISSING:
            default = field.default_factory()
        shown = "required" if default is dataclasses.MISSING else f"default {default!r}"
        parts.append(f"{field.name} ({type_name(hints.get(field.name, field.type))}, {shown})")
    return ", ".join(parts) if parts else "none"


def _convert(kind: Any, text: str) -> Any:
    origin = typing.get_origin(kind)
    if origin in UNION_TYPES:
        args = typing.get_args(kind)
        if type(None) in args and text.strip().lower() in NONE_TEXTS:
            return None
        problems = []
        for arg in args:
            if arg is type(None):
                continue
            try:
                return _convert(arg, text)
            except ValueError as error:
                problems.append(str(error))
        raise ValueError(problems[0] if problems else f"{text!r} is not accepted")
    if origin is Literal:
        for choice in typing.get_args(kind):
            if str(choice) == text:
                return choice
        raise ValueError(f"{text!r} is not one of {type_name(kind)}")
    if kind is bool:
        word = text.strip().lower()
        if word in TRUE_TEXTS:
            return True
        if word in FALSE_TEXTS:
            return False
        raise ValueError(f"{text!r} is not true or false")
    if kind is int:
        try:
            return int(text)
        except ValueError:
            raise ValueError(f"{text!r} is not a whole number") from None
    if kind is float:
        try:
            return float(text)
        except ValueError:
            raise ValueError(f"{text!r} is not a number") from None
    if kind is str or isinstance(kind, str):
        return text
    raise ValueError(f"parameters of type {type_name(kind)} cannot be set from text")


def field_types(params_class: type) -> dict[str, Any]:
    hints = _hints(params_class)
    return {
        field.name: hints.get(field.name, field.type) for field in dataclasses.fields(params_class)
    }


def convert_value(params_class: type, name: str, text: str) -> Any:
    """`text` converted by the declared type of parameter `name`."""
    kinds = field_types(params_class)
    if name not in kinds:
        raise ParamsError(
            f"unknown parameter {name!r}; the parameters are: {describe(params_class)}"
        )
    try:
        return _convert(kinds[name], text)
    except ValueError as error:
        raise ParamsError(
            f"parameter {name!r} takes {type_name(kinds[name])}: {error}; "
            f"the parameters are: {describe(params_class)}"
        ) from None


def parse_assignments(params_class: type, assignments: Iterable[str]) -> dict[str, Any]:
    """`name=value` texts (from --set) as converted values; a later name wins."""
    values: dict[str, Any] = {}
    for assignment in assignments:
        name, sep, text = assignment.partition("=")
        if not sep or not name.strip():
            raise ParamsError(
                f"{assignment!r} is not name=value; the parameters are: {describe(params_class)}"
            )
        values[name.strip()] = convert_value(params_class, name.strip(), text.strip())
    return values


def make_params(params_class: type, values: Any = None) -> Any:
    """An instance of `params_class`: `values` is one already, or a mapping of names to values
    (texts are converted by the declared types), or None for the defaults."""
    if values is None:
        values = {}
    if isinstance(values, params_class):
        return values
    if not isinstance(values, Mapping):
        raise ParamsError(
            f"parameters must be a {params_class.__qualname__} or a mapping, not "
            f"{type(values).__name__}"
        )
    kinds = field_types(params_class)
    converted = {}
    for name, value in values.items():
        if name not in kinds:
            raise ParamsError(
                f"unknown parameter {name!r}; the parameters are: {describe(params_class)}"
            )
        converted[name] = (
            convert_value(params_class, name, value) if isinstance(value, str) else value
        )
    try:
        return params_class(**converted)
    except TypeError as error:
        raise ParamsError(f"{error}; the parameters are: {describe(params_class)}") from None


def as_dict(params: Any) -> dict[str, Any]:
    return {field.name: getattr(params, field.name) for field in dataclasses.fields(params)}
