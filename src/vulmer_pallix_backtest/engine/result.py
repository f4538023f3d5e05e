"""What a backtest run produced: the plain data of `ResultData`, and the views a notebook asks of
it (its figures as HTML, the report page with the chart, its trades and equity as tables)."""

from __future__ import annotations

import os
import threading
from typing import TYPE_CHECKING, Any

from .result_data import METRICS, TOTAL_NAMES, ResultData

if TYPE_CHECKING:
    import polars as pl

    from .report_source import ReportSource
    from .report_view import PathText, ReportView

__all__ = ["METRICS", "TOTAL_NAMES", "Result"]

# What only this process can use: left out of pickles and of the comparison (which looks at the
# data fields alone), and never made again by `from_dict`.
_PRIVATE = ("_source", "_pages")
_PAGE_SUFFIXES = (".html", ".htm")
_PAGES = threading.Lock()  # a page is made once per code, also when two threads ask for it


class Result(ResultData):
    """One run: see `ResultData` for its fields.

    In a notebook a result shows its figures (`_repr_html_`); `plot` gives the report page with
    the chart; `trades_frame` and `equity_frame` give the tables of the run's trades and equity
    files. A result that `Backtest.run` returned in this process keeps the run's account and
    quote manager for `plot`; a copy that crossed a process (a pickle, `to_dict`) does not.
    """

    _source: ReportSource | None = None

    def __getstate__(self) -> dict[str, Any]:
        return {key: value for key, value in self.__dict__.items() if key not in _PRIVATE}

    def __setstate__(self, state: dict[str, Any]) -> None:
        self.__dict__.update(state)

    def attach_source(self, source: ReportSource) -> None:
        """Keeps the run's module objects, from which `plot` makes the report pages."""
        self._source = source

    def _repr_html_(self) -> str:
        from .result_html import result_html

        return result_html(self)

    def trades_frame(self) -> pl.DataFrame:
        """One row per closed trade, as in the run's trades file, with date-time columns."""
        from .run_files import trades_frame

        return trades_frame(self)

    def equity_frame(self) -> pl.DataFrame:
        """One row per equity mark, as in the run's equity file, with a date-time column."""
        from .run_files import equity_frame

        return equity_frame(self)

    def plot(self, code: str | PathText | None = None, path: PathText | None = None) -> ReportView:
        """The report page of `code` (by default the run's only code): the price chart with the
        entries and exits, the equity and the drawdown, shown inline by a notebook.

        With `path` the page is also written to that file. A path given in the place of the
        code (`plot("run.html")`, a path object or a text ending in .html) is taken as `path`.
        Raises ValueError for a code the run did not trade, or when it traded several and none
        is named; RuntimeError when the result has no page to show (see `Result`).
        """
        from .report_view import ReportView

        if code is not None and _is_path(code):
            if path is not None:
                raise ValueError("plot takes one path: give the code as code=")
            code, path = None, code
        assert code is None or isinstance(code, str)
        chosen = self._chosen_code(code)
        view = ReportView(chosen, self._page(chosen))
        if path is not None:
            view.save(path)
        return view

    def _chosen_code(self, code: str | None) -> str:
        codes = list(self.products)
        if code is None:
            if len(codes) == 1:
                return codes[0]
            if not codes:
                raise ValueError("the run traded no code, so there is no chart to show")
            raise ValueError(
                f"the run traded {', '.join(codes)}: name one, for example plot({codes[0]!r})"
            )
        if code not in self.products:
            traded = ", ".join(codes) or "no code"
            raise ValueError(f"the run did not trade {code!r} (it traded {traded})")
        return code

    def _page(self, code: str) -> str:
        with _PAGES:
            pages: dict[str, str] = self.__dict__.setdefault("_pages", {})
            if code in pages:
                return pages[code]
            written = dict(self.files).get(f"report {code}")
            if written is not None:
                # The run wrote the page already; making it again would have the module rewrite
                # the account's stored rows a second time.
                with open(written, encoding="utf-8", newline="") as file:
                    page = file.read()
            elif self._source is not None:
                page = self._source.page(self, code)
            else:
                raise RuntimeError(
                    "this result holds no report page: it came from another process (a sweep "
                    "worker, from_dict or a pickle), which keeps the data but not the run's "
                    "account and quotes. Run the backtest in this process to plot it, or with "
                    "reports=True to read its report file."
                )
            pages[code] = page
            return page


def _is_path(value: object) -> bool:
    if isinstance(value, os.PathLike):
        return True
    return isinstance(value, str) and value.lower().endswith(_PAGE_SUFFIXES)
