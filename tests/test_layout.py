"""The native sources' folders: each includes only its own headers and those of lower folders."""

import re
from pathlib import Path

NATIVE = Path(__file__).resolve().parents[1] / "src/vulmer_pallix_backtest/modules/positions"

# Lowest first; folders of one level are peers and include nothing of each other. "" is the
# module's own folder, where module start assembles every class.
LEVELS = {"kernels": 0, "host": 1, "frame": 2, "quotes": 3, "account": 3, "reports": 4, "": 5}

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)


def sources():
    return sorted(p for p in NATIVE.rglob("*") if p.suffix in {".cpp", ".hpp"})


def folder_of(path):
    folder = path.parent.relative_to(NATIVE).as_posix()
    return "" if folder == "." else folder


def includes(path):
    """(kind, name) of every #include: kind is '"' or '<'."""
    return INCLUDE.findall(path.read_text(encoding="utf-8"))


def resolve(path, name):
    """The project header a quoted include names: from the module's folder, else the file's own."""
    for base in (NATIVE, path.parent):
        if (base / name).is_file():
            return (base / name).resolve()
    return None


def test_each_folder_includes_only_its_own_and_lower_folders():
    problems, seen = [], set()
    for path in sources():
        source = folder_of(path)
        seen.add(source)
        where = path.relative_to(NATIVE)
        if source not in LEVELS:
            problems.append(f"{where}: folder {source!r} has no level")
            continue
        for kind, name in includes(path):
            if kind != '"':
                continue
            target = resolve(path, name)
            if target is None:
                problems.append(f"{where}: {name} is no header of the module")
                continue
            header = folder_of(target)
            if header != source and LEVELS.get(header, 99) >= LEVELS[source]:
                problems.append(f"{where} ({source or 'top'}) includes {name} ({header})")
    assert problems == []
    assert seen == set(LEVELS)


def test_kernels_include_no_python_header():
    python = re.compile(r"^(Python\.h|nanobind/)")
    found = [
        f"{path.name}: {name}"
        for path in sources()
        if folder_of(path) == "kernels"
        for _, name in includes(path)
        if python.match(name)
    ]
    assert found == []
