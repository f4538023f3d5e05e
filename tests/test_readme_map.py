"""The README's "Where things live" names every source file of the package."""

import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
PACKAGE = ROOT / "src" / "vulmer_pallix_backtest"
NATIVE = PACKAGE / "modules" / "positions"
# Smaller extensions beside it, whose files the table names from the package.
OTHER_NATIVE = [PACKAGE / "modules" / "orders"]


def listed_paths():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    section = text.split("## Where things live", 1)[1].split("\n## ", 1)[0]
    return {name for row in section.splitlines() if row.startswith("|")
            for name in re.findall(r"`([\w./]+\.(?:py|cpp|hpp))`", row)}  # fmt: skip


def source_files():
    """Each file as the table names it: native files from the module's folder, the rest from
    the package's. Package markers and headers that only declare a .cpp file's functions are
    found through the file they belong to."""
    for path in sorted(PACKAGE.rglob("*.py")):
        if path.name != "__init__.py":
            yield path.relative_to(PACKAGE).as_posix()
    for path in sorted(NATIVE.rglob("*.cpp")):
        yield path.relative_to(NATIVE).as_posix()
    for path in sorted(NATIVE.rglob("*.hpp")):
        if not path.with_suffix(".cpp").exists():
            yield path.relative_to(NATIVE).as_posix()
    for folder in OTHER_NATIVE:
        for path in sorted(folder.rglob("*.[ch]pp")):
            yield path.relative_to(PACKAGE).as_posix()


def test_every_source_file_has_a_row():
    listed = listed_paths()
    missing = [name for name in source_files() if name not in listed]
    assert not missing, f"add these to the README's 'Where things live': {missing}"


def test_every_named_file_exists():
    known = set(source_files()) | {
        path.relative_to(base).as_posix()
        for base in (PACKAGE, NATIVE, ROOT)
        for path in base.rglob("*")
        if path.suffix in {".py", ".cpp", ".hpp"} and ".venv" not in path.parts
    }
    stale = sorted(name for name in listed_paths() if name not in known)
    assert not stale, f"the README names files that are not there: {stale}"
