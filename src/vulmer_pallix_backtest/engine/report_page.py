"""The run's figures written into a standard report page the module wrote: the page computes
none of them, it shows what it is handed in its `run-figures` entry."""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import stat
import tempfile
from collections.abc import Mapping
from typing import Any

ENTRY_ID = "run-figures"
# The template writes the entry as one script element. Its content never holds "<" (the
# page escapes it), so the first closing tag after the opening one is the element's own.
_ENTRY = re.compile(
    r'(<script type="application/json" id="' + ENTRY_ID + r'">)(.*?)(</script>)', re.DOTALL
)


def finite(value: Any) -> Any:
    """The value with every NaN and infinity, at any depth, made None: JSON has no word for
    them, and the page must read the entry with the browser's plain parser."""
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, Mapping):
        return {key: finite(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [finite(item) for item in value]
    return value


def entry_text(payload: Mapping[str, Any]) -> str:
    """The payload as the entry's content: no text in it can close the script element."""
    text = json.dumps(finite(payload), ensure_ascii=False, allow_nan=False)
    return text.replace("<", "\\u003c")


def fill_report(path: str, payload: Mapping[str, Any]) -> bool:
    """Writes `payload` into the `run-figures` entry of the page at `path`; False, and the file
    untouched, when the page has no such entry. The page is replaced in one step, so that a
    failure on the way leaves it as it was."""
    # newline="" both ways: the page keeps its bytes outside the entry.
    with open(path, encoding="utf-8", newline="") as file:
        page = file.read()
    match = _ENTRY.search(page)
    if match is None:
        return False
    filled = page[: match.start(2)] + entry_text(payload) + page[match.end(2) :]
    folder, name = os.path.split(os.path.abspath(path))
    handle, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)
    try:
        with os.fdopen(handle, "w", encoding="utf-8", newline="") as file:
            file.write(filled)
        # mkstemp makes the file private; the page keeps the mode it had.
        os.chmod(temporary, stat.S_IMODE(os.stat(path).st_mode))
        os.replace(temporary, path)
    except BaseException:
        with contextlib.suppress(FileNotFoundError):
            os.unlink(temporary)
        raise
    return True
