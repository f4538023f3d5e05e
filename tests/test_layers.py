"""The package's Python modules import only their own layer and those below it, without a cycle."""

import ast
from pathlib import Path

import vulmer_pallix_backtest

PACKAGE = Path(vulmer_pallix_backtest.__file__).resolve().parent
NAME = vulmer_pallix_backtest.__name__

# Top to bottom, by index. A module belongs to the layer of its longest listed prefix ("" is the
# package's own __init__); the sample strategy subclasses the engine's Strategy, so it sits above
# the engine, while the sample data stands on nothing but the native module's types.
LAYERS = [
    ("command line", ["cli", "__main__"]),
    ("sweep and sample strategy", ["sweep", "demo.strategy", "demo.runner"]),
    ("engine", ["engine"]),
    ("tick readers and sample data", ["readers", "demo", "demo.sample_data"]),
    (
        "native module and siblings",
        ["", "modules", "constant", "utils", "arguments", "quiet_generator", "market"],
    ),
]


def layer_of(module):
    matches = [
        (len(prefix), depth)
        for depth, (_, prefixes) in enumerate(LAYERS)
        for prefix in prefixes
        if module == prefix or (prefix and module.startswith(prefix + "."))
    ]
    assert matches, f"{module} is in no layer: add it to LAYERS"
    return max(matches)[1]  # the longest prefix


def modules():
    """Each module's dotted name below the package ("" for its __init__) and its file."""
    found = {}
    for path in PACKAGE.rglob("*.py"):
        parts = list(path.relative_to(PACKAGE).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        found[".".join(parts)] = path
    return found


def imports(module, path, known):
    """The package's modules that `module` imports, at the top, inside functions or for the
    type checker alike."""
    package = module if path.name == "__init__.py" else module.rpartition(".")[0]
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
            targets = [name[len(NAME) + 1 :] for name in names if name.startswith(NAME + ".")]
        elif isinstance(node, ast.ImportFrom):
            if node.level:
                parts = package.split(".") if package else []
                base = parts[: len(parts) - (node.level - 1)]
                if node.module:
                    base += node.module.split(".")
                base_name = ".".join(base)
            elif node.module == NAME or (node.module or "").startswith(NAME + "."):
                base_name = node.module[len(NAME) + 1 :]
            else:
                continue
            # `from . import sample_data` names a module; `from ..engine import Strategy` does not.
            submodules = [f"{base_name}.{a.name}".lstrip(".") for a in node.names]
            targets = [name for name in submodules if name in known] or [base_name]
        else:
            continue
        yield from targets


def graph():
    known = modules()
    return {module: set(imports(module, path, known)) for module, path in known.items()}


def test_no_module_imports_a_higher_layer():
    upward = [
        f"{module} ({LAYERS[layer_of(module)][0]}) imports {target} ({LAYERS[layer_of(target)][0]})"
        for module, targets in graph().items()
        for target in targets
        if layer_of(target) < layer_of(module)
    ]
    assert not upward, "\n".join(sorted(upward))


def test_the_imports_have_no_cycle():
    edges = graph()
    state = {}  # module -> "open" while on the path, "done" once all it reaches is checked

    def visit(module, path):
        state[module] = "open"
        for target in sorted(edges.get(module, ())):
            if state.get(target) == "open":
                cycle = path[path.index(target) :] + [target]
                raise AssertionError("import cycle: " + " -> ".join(cycle))
            if target not in state:
                visit(target, [*path, target])
        state[module] = "done"

    for module in sorted(edges):
        if module not in state:
            visit(module, [module])


def test_the_layer_check_sees_lazy_relative_and_type_checking_imports():
    edges = graph()
    assert "sweep.sweeper" in edges["cli.sweep"]  # inside a function
    assert "engine" in edges["demo.strategy"]  # `from ..engine import Strategy`
    assert "demo.sample_data" in edges["cli.demo"]  # `from ..demo import sample_data`
    assert "modules.positions.positions" in edges["engine.backtest"]  # for the type checker
