"""A run's report page as a notebook output: the page itself inside an iframe of the cell, so that
its chart zooms and pans there as in a browser, and nothing is fetched."""

from __future__ import annotations

import os
from dataclasses import dataclass
from html import escape
from typing import Union

PathText = Union[str, "os.PathLike[str]"]
# The chart pane alone is 760 pixels high; the cards above it and the trade table below scroll
# inside the frame.
FRAME_HEIGHT = 900


@dataclass(frozen=True)
class ReportView:
    """The report page of `code`, whole, as text (`page`)."""

    code: str
    page: str
    height: int = FRAME_HEIGHT

    def _repr_html_(self) -> str:
        # Scripts run in the frame, but without the notebook's origin: the page reaches neither
        # the notebook's document nor its storage.
        return (
            f'<iframe title="{escape(self.code)} report" srcdoc="{escape(self.page)}" '
            f'sandbox="allow-scripts" style="width: 100%; height: {int(self.height)}px; '
            'border: 1px solid #e5e7eb; border-radius: 8px"></iframe>'
        )

    def save(self, path: PathText) -> ReportView:
        """Writes the page to `path` as it is; returns this view."""
        # newline="": the page's bytes as the module wrote them, on every platform.
        with open(path, "w", encoding="utf-8", newline="") as file:
            file.write(self.page)
        return self
