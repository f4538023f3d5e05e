"""Finds the strategy class a command names: `path/to/file.py:ClassName` or
`package.module:ClassName`."""

from __future__ import annotations

import hashlib
import importlib
import os
import pickle
import sys
import types
from dataclasses import dataclass

from .strategy import Strategy


class StrategyNotFound(Exception):
    """The named strategy cannot be loaded; the message says why."""


@dataclass(frozen=True)
class StrategySpec:
    """A strategy as the workers of a sweep find it again: a file travels as its source text,
    so that workers on other machines need only the package, not the file; a class that no new
    process could import (one of a notebook) travels pickled by value."""

    text: str  # as the user gave it
    class_name: str
    module: str | None = None  # package.module form
    path: str | None = None  # file form
    source: str | None = None
    pickled: bytes | None = None  # by-value form; loading it needs the pickler that wrote it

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

    @classmethod
    def of_class(cls, strategy_class: type) -> StrategySpec | None:
        """The spec under which a new process imports `strategy_class` again, or None when none
        can: a class of `__main__` or of a function, or one whose module has no name to import
        and is not a strategy file loaded by a spec."""
        name, module_name = strategy_class.__qualname__, strategy_class.__module__
        module = sys.modules.get(module_name)
        if module_name == "__main__" or module is None or not name.isidentifier():
            return None
        if getattr(module, name, None) is not strategy_class:
            return None
        if getattr(module, "__spec__", None) is not None:
            return cls(f"{module_name}:{name}", name, module=module_name)
        path = getattr(module, "__file__", None)
        if not path:
            return None
        try:
            spec = cls.parse(f"{path}:{name}")
        except StrategyNotFound:
            return None
        # The file as it is now must be the one the class came from.
        return spec if spec._module_name() == module_name else None

    def load(self) -> type[Strategy]:
        if self.pickled is not None:
            found = pickle.loads(self.pickled)  # the user's own class, pickled by this sweep
            module_name = "the pickled class"
        else:
            module = self._module()
            found = getattr(module, self.class_name, None)
            module_name = module.__name__
        if found is None:
            raise StrategyNotFound(f"{self.text}: no {self.class_name} in {module_name}")
        if not (isinstance(found, type) and issubclass(found, Strategy)):
            raise StrategyNotFound(
                f"{self.text}: {self.class_name} is not a subclass of "
                "vulmer_pallix_backtest.engine.Strategy"
            )
        return found

    def _module_name(self) -> str:
        assert self.path is not None and self.source is not None
        # One name per file and text, so that a changed file is a new module and dataclasses
        # and pickling can find the module by its name.
        digest = hashlib.sha1(f"{self.path}\0{self.source}".encode()).hexdigest()[:12]
        stem = os.path.splitext(os.path.basename(self.path))[0]
        return f"_strategy_{''.join(c if c.isalnum() else '_' for c in stem)}_{digest}"

    def _module(self) -> types.ModuleType:
        if self.module is not None:
            try:
                return importlib.import_module(self.module)
            except ImportError as error:
                raise StrategyNotFound(
                    f"{self.text}: cannot import {self.module}: {error}"
                ) from None
        assert self.path is not None and self.source is not None
        name = self._module_name()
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
