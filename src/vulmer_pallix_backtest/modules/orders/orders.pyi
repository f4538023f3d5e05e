"""The resting orders of one code and their matching against its real ticks (compiled module)."""

from typing import Literal, Tuple

import numpy as np
from numpy.typing import NDArray
from typing_extensions import TypeAlias, disjoint_base

# The tuples the book hands back; for type checkers only (no such names at run time).
_Fill: TypeAlias = Tuple[Literal["fill"], int, float, int]
_Trigger: TypeAlias = Tuple[Literal["trigger"], int, float]
_Cancel: TypeAlias = Tuple[Literal["cancel"], int]
_Expire: TypeAlias = Tuple[Literal["expire"], int, int]
_Reject: TypeAlias = Tuple[Literal["reject"], int, str]
_Event: TypeAlias = _Fill | _Trigger | _Cancel | _Expire
_Tif: TypeAlias = Literal["ROD", "IOC", "FOK", "GTC"]
# (id, side, quantity, filled, limit, stop, trail, tif, active)
_OpenOrder: TypeAlias = Tuple[
    int, int, int, int, float | None, float | None, float | None, _Tif, bool
]

@disjoint_base
class OrderBook:
    def __init__(self, through: bool = False, volume_limit: bool = False) -> None: ...
    def add(
        self,
        order_id: int,
        side: int,
        quantity: int,
        *,
        limit: float | None = None,
        stop: float | None = None,
        trail: float | None = None,
        tif: str = "ROD",  # "ROD", "IOC" or "FOK"; anything else raises ValueError
        group: int = 0,
        parent: int = 0,
    ) -> _Reject | None: ...
    def cancel(self, order_id: int) -> list[_Cancel]: ...
    def modify(
        self,
        order_id: int,
        *,
        limit: float | None = None,
        stop: float | None = None,
        quantity: int | None = None,
    ) -> _Reject | None: ...
    def set_limits(self, lower: float | None, upper: float | None) -> None: ...
    def match(self, price: float, quantity: int) -> list[_Event] | None: ...
    def expire_session(self) -> list[_Expire | _Cancel]: ...
    def open_orders(self) -> list[_OpenOrder]: ...
    def __len__(self) -> int: ...

# The run loop's native lane (engine/run_loop.py drives it).
def run_lane(
    lane: object,
    n_codes: int,
    rules: object,
    holidays: object,
    keys: object,
    timestamp: NDArray[np.float64],
    code: NDArray[np.int32],
    close: NDArray[np.float64],
    qty: NDArray[np.int64],
    is_simulate: NDArray[np.bool_],
    local_us: NDArray[np.int64],
    rules_of: NDArray[np.int32],
    progress: bool,
) -> None: ...
def read_tick_columns(
    ticks: object,
    timestamp: NDArray[np.float64],
    code: NDArray[np.int32],
    market_type: NDArray[np.int8],
    close: NDArray[np.float64],
    qty: NDArray[np.int64],
    is_simulate: NDArray[np.bool_],
) -> object: ...
