"""The resting orders of one code and their matching against its ticks (the compiled `orders`
extension)."""

from .orders import OrderBook

__all__ = ["OrderBook"]
