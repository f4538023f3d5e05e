"""Constants shared by the backtest package: trade actions, order conditions, run settings."""

import os
from enum import Enum

from . import market


class Action(Enum):
    """Side of an order or deal."""

    BUY = "Buy"
    SELL = "Sell"


class OrderCond(Enum):
    """Order condition of a stock order."""

    CASH = "Cash"  # 現股
    MARGIN_TRADING = "MarginTrading"  # 融資
    SHORT_SELLING = "ShortSelling"  # 融券


class _BasicInfo:
    """Run-wide settings.

    `data_dir` is the root of every file the package writes. Assigning it wins; otherwise the
    environment variable VULMER_PALLIX_DATA_DIR, read on every access; otherwise the folder
    "data" under the current directory.
    """

    ENV_DATA_DIR = "VULMER_PALLIX_DATA_DIR"

    def __init__(self) -> None:
        self._data_dir: str | None = None

    @property
    def data_dir(self) -> str:
        if self._data_dir is not None:
            return self._data_dir
        from_env = os.environ.get(self.ENV_DATA_DIR)
        if from_env:
            return from_env
        return os.path.join(os.getcwd(), "data")

    @data_dir.setter
    def data_dir(self, value: str) -> None:
        self._data_dir = value


BASIC_INFO = _BasicInfo()

# Money value of one index point of one contract (NT$), keyed by every code of an index future
# the engine may pass (market.CONTRACTS). A plain dict of its own: the compiled module reads it
# afresh on every lookup, so a code added by hand takes effect at once.
FutureIndexContractValue: dict[str, int] = {
    code: contract.multiplier for code, contract in market.CONTRACTS.items()
}
