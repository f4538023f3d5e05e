"""The second thread of a backtest: it answers position requests with the unrealised profit."""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Any

from ..constant import FutureIndexContractValue
from ..market import BOARD_LOT, DEFAULT_CONTRACT_VALUE

if TYPE_CHECKING:
    from typing_extensions import Self


def unit_value(code: str, product_type: str) -> float:
    """Money value of one price point of one lot (1000 shares) or one contract."""
    if product_type == "Stock":
        return BOARD_LOT
    # The live table, not market.CONTRACTS: codes added to it by hand count here as in the module.
    return FutureIndexContractValue.get(code, DEFAULT_CONTRACT_VALUE)


class UnrealisedProfitDesk:
    """Takes the position views that `Positions.fetch_positions` queues, works out the
    unrealised profit of each code as money and as a share of the money held in it, and sends
    the finish notice back.

    `ask` is the requesting side: it runs on the backtest's thread and waits for the answer.
    """

    def __init__(self, account: Any) -> None:
        self._account = account
        self._stop = {"stop": True}  # queued as itself, so it is told apart by identity
        self._product_type = "Stock"
        self._answer: dict[str, dict[str, Any]] | None = {}
        self._thread = threading.Thread(target=self._serve, name="unrealised-profit", daemon=True)

    def __enter__(self) -> Self:
        self._thread.start()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self._account.add_positions_to_queue(self._stop)
        self._thread.join()

    def _serve(self) -> None:
        while True:
            view = self._account.pop_positions()
            if view is self._stop:
                return
            self._answer = None
            try:
                self._answer = {row["code"]: self._assess(row) for row in view}
            finally:
                # Also on a failure, which ends this thread: the waiting side must wake up.
                self._account.add_finish_notify_to_queue()

    def _assess(self, row: dict[str, Any]) -> dict[str, Any]:
        held = row["avg_price"] * row["quantity"] * unit_value(row["code"], self._product_type)
        return {
            "quantity": row["quantity"],
            "pnl": row["pnl"],
            "ratio": row["pnl"] / held if held else 0.0,
        }

    def ask(self, product_type: str) -> dict[str, dict[str, Any]]:
        """The unrealised profit per code of the open positions of one product type."""
        self._product_type = product_type
        self._account.wait_fetch_position_response_flag = True
        self._account.fetch_positions(product_type)
        self._account.pop_finish_notify()
        if self._answer is None:
            raise RuntimeError("the unrealised-profit thread failed (its error is shown above)")
        return self._answer
