"""Finds the strategy class a command names: `path/to/file.py:ClassName` or
`package.module:ClassName`."""

from __future__ import annotations

import hashlib
import importlib
import os
import sys
import types
from dataclasses import dataclass

from .strategy import Strategy


class StrategyNotFound(Exception):
    """The named strategy cannot be loaded; the message says why."""


@dataclass(frozen=True)
class StrategySpec:
    """A strategy as the workers of a sweep find it again: a file travels as its source text,
    so that workers on other machines need only the package, not the file."""

    text: str  # as the user gave it
    class_name: str
    module: str | None = None  # package.module form
    path: str | None = None  # file form
    source: str | None = None

    @classmethod
    def parse(cls, text: str) -> StrategySpec:
        target, sep, class_name = text.rpartition(":")
        if not sep or not target or not class_name.isidentifier():
            raise StrategyNotFound(
                f"{text!r}: give path/to/file.py:ClassName or package.module:ClassName"
            )
        if target.endswith(".py") or os.sep in target or "/" in target:
            path = os.path.abspath(target)
            try:
                with open(path, encoding="utf-8") as file:
                    source = file.read()
            except OSError as error:
                raise StrategyNotFound(f"{target}: {error.strerror or error}") from None
            return cls(text, class_name, path=path, source=source)
        return cls(text, class_name, module=target)

    def load(self) -> type[Strategy]:
        module = self._module()
        found = getattr(module, self.class_name, None)
        if found is None:
            raise StrategyNotFound(f"{self.text}: no {self.class_name} in {module.__name__}")
        if not (isinstance(found, type) and issubclass(found, Strategy)):
            raise StrategyNotFound(
                f"{self.text}: {self.class_name} is not a subclass of "
                "vulmer_pallix_backtest.engine.Strategy"
            )
        return found

    def _module(self) -> types.ModuleType:
        if self.module is not None:
            try:
                return importlib.import_module(self.module)
            except ImportError as error:
                raise StrategyNotFound(
                    f"{self.text}: cannot import {self.module}: {error}"
                ) from None
        assert self.path is not None and self.source is not None
        # One name per file and text, so that a changed file is a new module and dataclasses
        # and pickling can find the module by its name.
        digest = hashlib.sha1(f"{self.path}\0{self.source}".encode()).hexdigest()[:12]
        stem = os.path.splitext(os.path.basename(self.path))[0]
        name = f"_strategy_{''.join(c if c.isalnum() else '_' for c in stem)}_{digest}"
        if name in sys.modules:
            return sys.modules[name]
        module = types.ModuleType(name)
        module.__file__ = self.path
        sys.modules[name] = module
        try:
            # Running the user's own strategy file is what the command was asked to do.
            exec(compile(self.source, self.path, "exec"), module.__dict__)  # noqa: S102
        except BaseException:
            del sys.modules[name]
            raise
        return module


def load_strategy(text: str) -> type[Strategy]:
    return StrategySpec.parse(text).load()
