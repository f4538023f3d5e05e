"""The report page of a run made after the run, in this process, from the module's objects the run
left: the module writes the page under a data root of its own, the run's figures are filled in,
and the page comes back as text."""

from __future__ import annotations

import tempfile
import threading
from dataclasses import dataclass
from typing import Any, Callable

from .console import Silent, positions_module
from .figures import report_payload
from .result_data import ResultData

# The data root and the console are the module's globals: one page at a time redirects them.
_REDIRECT = threading.Lock()


@dataclass(frozen=True, eq=False)
class ReportSource:
    """The account and the quote manager of one run; `feed` brings a store that a native run
    did not feed per tick up to the run's end."""

    account: Any
    quotes: Any
    feed: Callable[[], None] | None = None

    def page(self, result: ResultData, code: str) -> str:
        """The filled report page of `code`. The module rewrites the times of the account's
        stored profit rows of `code` as texts when it writes the page: callers keep what this
        returns rather than ask again."""
        from .report_page import fill_report  # loaded only by a run asked for its page

        if self.feed is not None:
            self.feed()
        if code not in self.quotes.ticks:
            raise ValueError(f"{code} has no ticks in this run, so there is no chart of it")
        positions = positions_module()
        payload = report_payload(result, code, result.sessions.get(code))
        with _REDIRECT:
            saved_root, saved_console = positions.BASIC_INFO._data_dir, positions.console
            # The page is handed back as text: the messages would name a folder that is gone.
            positions.console = Silent()
            try:
                with tempfile.TemporaryDirectory(prefix="vulmer-pallix-page-") as root:
                    positions.BASIC_INFO.data_dir = root
                    self.account.generate_standard_report(code, self.quotes)
                    path = self.account.written_files()["report", code]
                    fill_report(path, payload)
                    with open(path, encoding="utf-8", newline="") as file:
                        return file.read()
            finally:
                positions.BASIC_INFO._data_dir, positions.console = saved_root, saved_console
