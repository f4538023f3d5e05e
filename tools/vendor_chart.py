"""Bring the chart library's minified script into the report templates.

The standard report is one self-contained HTML file, so the chart script is
inlined into it.  The script itself is not kept in the repository: this tool
copies it out of the installed plotly package (its wheel ships
``plotly/package_data/plotly.min.js``) into a template fragment that the report
template includes inside its <script> element.

The build runs it with the build's Python; developers run it from the
repository root to get a working source tree:

    python tools/vendor_chart.py                 # writes into the source tree
    python tools/vendor_chart.py --output FILE   # writes FILE (used by the build)
"""

from __future__ import annotations

import argparse
import importlib.metadata
import importlib.util
import os
import re
import sys
import tempfile
from pathlib import Path

PACKAGE = "plotly"
SCRIPT = Path("package_data") / "plotly.min.js"
FRAGMENT_NAME = "plotly.min.js.jinja"

DEFAULT_OUTPUT = (
    Path(__file__).resolve().parents[1]
    / "src"
    / "vulmer_pallix_backtest"
    / "static"
    / "templates"
    / "vendor"
    / FRAGMENT_NAME
)

# An HTML parser ends a script element at "</script" in any letter case.
_SCRIPT_END = re.compile(r"</(script)", re.IGNORECASE)


class VendorError(Exception):
    pass


def find_script() -> Path:
    spec = importlib.util.find_spec(PACKAGE)
    if spec is None or not spec.submodule_search_locations:
        raise VendorError(
            f"the Python package {PACKAGE!r} is not installed for {sys.executable}; "
            f"install it (pip install {PACKAGE}) and run this again"
        )
    for location in spec.submodule_search_locations:
        candidate = Path(location) / SCRIPT
        if candidate.is_file():
            return candidate
    raise VendorError(f"the installed {PACKAGE!r} package has no {SCRIPT.as_posix()}")


def make_fragment(script: str, version: str) -> str:
    """Wrap the script so the template engine passes it through untouched."""
    if "endraw" in script:
        # It would end the raw block early and the rest would be parsed as template code.
        raise VendorError("the chart script contains 'endraw'; it cannot be wrapped in a raw block")
    if "<!--" in script:
        # Inside a script element "<!--" followed by "<script" keeps the parser from
        # seeing the closing tag, so the rest of the report would become script text.
        raise VendorError("the chart script contains '<!--'; it is not safe to inline")
    script = _SCRIPT_END.sub(r"<\\/\1", script)
    return (
        f"{{# {PACKAGE} {version}, {SCRIPT.as_posix()}, written by tools/vendor_chart.py #}}"
        f"{{% raw %}}{script}{{% endraw %}}\n"
    )


def write_atomically(path: Path, text: str) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    fd, tmp = tempfile.mkstemp(dir=path.parent, prefix=path.name, suffix=".tmp")
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as out:
            out.write(text)
        # mkstemp makes the file private; give it the mode an ordinary write would.
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(tmp, 0o666 & ~umask)
        os.replace(tmp, path)
    except BaseException:
        os.unlink(tmp)
        raise


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--output",
        type=Path,
        default=DEFAULT_OUTPUT,
        help=f"fragment to write (default: the source tree's templates/vendor/{FRAGMENT_NAME})",
    )
    args = parser.parse_args(argv)
    try:
        source = find_script()
        script = source.read_text(encoding="utf-8")
        fragment = make_fragment(script, importlib.metadata.version(PACKAGE))
    except VendorError as exc:
        print(f"vendor_chart: {exc}", file=sys.stderr)
        return 1
    write_atomically(args.output, fragment)
    print(f"vendor_chart: {source} -> {args.output} ({len(fragment)} characters)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
