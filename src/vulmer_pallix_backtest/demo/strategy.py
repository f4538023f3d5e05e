"""The demo's sample strategy: a cross of two moving averages of 1-minute bars, traded only in
the direction of the 5-minute trend, with a stop on the unrealised profit and no position kept
over the end of a session."""

from __future__ import annotations

from collections import Counter
from dataclasses import dataclass
from datetime import datetime, time

import polars as pl

from ..constant import Action

BUY, SELL = Action.BUY.value, Action.SELL.value
# Enough for a lot of 2330 and a contract of MXF at once: entries are paid in full.
INITIAL_CAPITAL = 5_000_000

# The sessions the strategy trades, up to where continuous trading ends: the stock session goes
# into its closing auction at 13:25; of the futures only the day session is traded, the thin
# night session (15:00 to 05:00) is left alone.
SESSIONS = {"Stock": (time(9, 0), time(13, 25)), "Future": (time(8, 45), time(13, 45))}


def minutes_left(moment: datetime, market_type: str) -> float | None:
    """Minutes until the traded session at `moment` ends; None outside it."""
    start, end = SESSIONS.get(market_type, SESSIONS["Stock"])
    if not start <= moment.time() < end:
        return None
    return (datetime.combine(moment.date(), end) - moment).total_seconds() / 60


@dataclass(frozen=True)
class Settings:
    fast: int = 20  # 1-minute bars in the fast average
    slow: int = 60  # 1-minute bars in the slow average
    trend: int = 24  # 5-minute bars in the trend average (two hours)
    quantity: int = 1  # lots of stock, contracts of futures
    stop_loss: float = 0.005  # unrealised loss, as a share of the money held, that closes out
    entry_cutoff: float = 20.0  # minutes before the session end without new entries
    flatten: float = 5.0  # minutes before the session end when positions are closed


class MovingAverageCross:
    """Every five minutes: goes long when the fast average of 1-minute closes has crossed above
    the slow one while the last 5-minute close is above its trend average, and closes on the
    opposite cross. Futures are also sold short on the mirror signal; stocks are only bought (a
    cash account). Every minute a position is held, its unrealised profit is asked for and a
    loss beyond the stop closes it.

    `products` maps each traded code to its product type ("Stock" or "Future"); ticks of other
    codes (the benchmark, for example) only feed the quote store.
    """

    def __init__(self, quotes, desk, broker, products: dict[str, str], settings=Settings()):
        self.quotes = quotes
        self.desk = desk
        self.broker = broker
        self.products = products
        self.settings = settings
        self.holdings = {code: 0 for code in products}  # signed: + long, - short
        self.exits: Counter[str] = Counter()  # why positions were closed
        self._exit_reason: dict[str, str] = {}  # of the closing order under way, per code
        self._minute: dict[str, int] = {}
        self._minute_exprs = [
            pl.col("Close").rolling_mean(settings.fast).alias("fast"),
            pl.col("Close").rolling_mean(settings.slow).alias("slow"),
        ]
        self._trend_exprs = [pl.col("Close").rolling_mean(settings.trend).alias("trend")]

    def on_tick(self, tick: dict) -> None:
        """Called for every tick, after the quote store and the account have taken it."""
        code = tick["code"]
        if code not in self.products or tick["is_simulate"]:
            return
        # Decisions are taken on the first tick of a minute: the bars before it are final.
        minute = int(tick["timestamp"] // 60)
        previous = self._minute.get(code)
        if previous == minute:
            return
        self._minute[code] = minute
        if self.broker.has_open_order(code):
            return
        left = minutes_left(datetime.fromtimestamp(tick["timestamp"]), tick["market_type"])
        if left is None:
            return
        if self.holdings[code]:
            if left <= self.settings.flatten:
                self._close(code, tick, "session end")
                return
            if self._stopped_out(code):
                self._close(code, tick, "stop loss")
                return
        if previous is None or minute // 5 != previous // 5:
            self._on_five_minutes(code, tick, left)

    def on_fill(self, code: str, action: str, quantity: int) -> None:
        self.holdings[code] += quantity if action == BUY else -quantity
        reason = self._exit_reason.pop(code, None)
        if reason is not None:
            self.exits[reason] += 1

    def _on_five_minutes(self, code: str, tick: dict, left: float) -> None:
        bars = self.quotes.get_kbar(code, "m", 1, exprs=self._minute_exprs)
        closed = bars.head(bars.height - 1)  # the last bar is still forming
        if closed.height < self.settings.slow + 5:
            return
        # The sign of fast minus slow now and five bars ago tells a cross in between.
        gap = (closed["fast"] - closed["slow"]).tail(6).to_list()
        crossed_up, crossed_down = gap[0] <= 0 < gap[-1], gap[0] >= 0 > gap[-1]
        held = self.holdings[code]
        if (held > 0 and crossed_down) or (held < 0 and crossed_up):
            self._close(code, tick, "cross back")
        elif not held and left > self.settings.entry_cutoff and (crossed_up or crossed_down):
            trend = self._trend(code)
            if crossed_up and trend > 0:
                self.broker.submit(code, BUY, self.settings.quantity, tick)
            elif crossed_down and trend < 0 and self.products[code] == "Future":
                self.broker.submit(code, SELL, self.settings.quantity, tick)

    def _trend(self, code: str) -> int:
        """+1 when the last finished 5-minute close is above its trend average, -1 below."""
        bars = self.quotes.get_kbar(code, "m", 5, exprs=self._trend_exprs)
        closed = bars.head(bars.height - 1)
        if closed.height < self.settings.trend:
            return 0
        last = closed.row(closed.height - 1, named=True)
        return (last["Close"] > last["trend"]) - (last["Close"] < last["trend"])

    def _stopped_out(self, code: str) -> bool:
        answer = self.desk.ask(self.products[code]).get(code)
        return answer is not None and answer["ratio"] <= -self.settings.stop_loss

    def _close(self, code: str, tick: dict, reason: str) -> None:
        held = self.holdings[code]
        self._exit_reason[code] = reason
        self.broker.submit(code, SELL if held > 0 else BUY, abs(held), tick)

    def close_out(self, last_ticks: dict[str, dict]) -> None:
        """The end of the data: what is still held is sold or bought back at the last price."""
        for code, held in self.holdings.items():
            if held and code in last_ticks:
                self._exit_reason[code] = "end of data"
                self.broker.fill_now(code, SELL if held > 0 else BUY, abs(held), last_ticks[code])
