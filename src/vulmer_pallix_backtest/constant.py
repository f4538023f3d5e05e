"""Constants shared by the backtest package: trade actions, order conditions, run settings."""

import os
from enum import Enum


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

# Money value of one index point of one contract (NT$), keyed by the product code the engine
# passes. Multipliers from the Taiwan Futures Exchange contract specifications of each index
# future: TAIEX Futures NT$200, Mini-TAIEX NT$50, Micro TAIEX NT$10, Electronic Sector NT$4,000,
# Finance Sector NT$1,000, Mini Electronic NT$500, Mini Finance NT$250, Non-Finance
# Non-Electronics Sub-Index NT$100, TPEx Futures NT$4,000, TPEx 200 NT$50.
# Both the product symbols (TX, MTX, ...) and the quote-feed codes (TXF, MXF, ...) are listed,
# with the feed's rolling near-month and next-month codes (R1, R2).
# (product symbol, quote-feed code): multiplier
_MULTIPLIERS = {
    ("TX", "TXF"): 200,
    ("MTX", "MXF"): 50,
    ("TMF", "TMF"): 10,
    ("TE", "EXF"): 4000,
    ("TF", "FXF"): 1000,
    ("ZEF", "ZEF"): 500,
    ("ZFF", "ZFF"): 250,
    ("XIF", "XIF"): 100,
    ("GTF", "GTF"): 4000,
    ("G2F", "G2F"): 50,
}

FutureIndexContractValue: dict[str, int] = {}
for (_symbol, _feed), _value in _MULTIPLIERS.items():
    for _code in (_symbol, _feed, _feed + "R1", _feed + "R2"):
        FutureIndexContractValue[_code] = _value
del _symbol, _feed, _value, _code
