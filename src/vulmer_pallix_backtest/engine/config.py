"""Run settings: capital, traded products, fees, tax, slippage, the day-trade tax, the futures
sessions, the order rules (limit fills, volume limit, sizing to cash, futures margins) and how
futures roll from month to month, from a TOML file and the command line."""

from __future__ import annotations

import os
import sys
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field, fields, replace
from typing import Any

from ..market import (
    ACCOUNT_FEES,
    DEFAULT_CAPITAL,
    DEFAULT_SLIPPAGE_TICKS,
    FUTURE_SESSION_CHOICES,
    MARKET_TYPES,
)

if sys.version_info >= (3, 11):
    import tomllib
else:  # pragma: no cover - the standard library reads TOML only from 3.11 on
    import tomli as tomllib

FAMILIES = ("stock", "future")
PRODUCT_TYPES = MARKET_TYPES
# A day trade of stock pays a reduced rate of the 0.3% securities transaction tax; the full rate
# is allowed too, which is what day trades pay once the reduction lapses.
DAY_TRADE_TAX_MAX = 0.003


class ConfigError(ValueError):
    """A setting that cannot be used; the message names it."""


@dataclass(frozen=True)
class FamilyCosts:
    """The costs of one product family; None keeps the account's default."""

    fee: float | None = None  # share of the traded value
    tax: float | None = None  # share of the traded value, on covers
    per_trade_cost: int | None = None  # money per trade
    slippage_buy: int | None = None  # price steps against a buy
    slippage_sell: int | None = None  # price steps against a sell


@dataclass(frozen=True)
class Fees:
    """The costs of a run. With `day_trade_tax` set, a stock cover whose lots all opened on its
    own day pays that rate instead of the stock tax."""

    stock: FamilyCosts = field(default_factory=FamilyCosts)
    future: FamilyCosts = field(default_factory=FamilyCosts)
    day_trade_tax: float | None = None

    @classmethod
    def from_mapping(cls, mapping: Mapping[str, Any], where: str = "fees") -> Fees:
        """Fees from the TOML shape: tables "stock" and "future" with fee, tax, per_trade_cost
        and slippage (steps on both sides, or a table with buy and sell), and day_trade_tax."""
        _refuse_unknown(mapping, (*FAMILIES, "day_trade_tax"), where)
        families = {}
        for family in FAMILIES:
            families[family] = _family(mapping.get(family, {}), f"{where}.{family}")
        day_trade_tax = _day_trade_tax(mapping.get("day_trade_tax"), where)
        return cls(families["stock"], families["future"], day_trade_tax)

    def merged(self, other: Fees) -> Fees:
        """These fees with every value that `other` sets taking its place."""

        def merge(mine: FamilyCosts, theirs: FamilyCosts) -> FamilyCosts:
            changes = {f.name: getattr(theirs, f.name) for f in fields(theirs)}
            return replace(mine, **{k: v for k, v in changes.items() if v is not None})

        return Fees(
            merge(self.stock, other.stock),
            merge(self.future, other.future),
            self.day_trade_tax if other.day_trade_tax is None else other.day_trade_tax,
        )

    def in_force(self) -> dict[str, Any]:
        """The costs the run's account works with: these over the account's defaults, per
        family, and the day-trade tax."""
        out: dict[str, Any] = {}
        for family in FAMILIES:
            mine: FamilyCosts = getattr(self, family)
            base = ACCOUNT_FEES[family]
            defaults = {
                "fee": base.fee,
                "tax": base.tax,
                "per_trade_cost": base.per_trade_cost,
                "slippage_buy": DEFAULT_SLIPPAGE_TICKS,
                "slippage_sell": DEFAULT_SLIPPAGE_TICKS,
            }
            out[family] = {
                name: default if getattr(mine, name) is None else getattr(mine, name)
                for name, default in defaults.items()
            }
        out["day_trade_tax"] = self.day_trade_tax
        return out

    def apply(self, account: Any) -> None:
        """Sets the costs on a fresh `Positions`."""
        for family in FAMILIES:
            costs: FamilyCosts = getattr(self, family)
            account.update_fee_settings(
                family, fee=costs.fee, tax=costs.tax, per_trade_cost=costs.per_trade_cost
            )
            for side, ticks in (("buy", costs.slippage_buy), ("sell", costs.slippage_sell)):
                if ticks is not None:
                    account.update_fee_settings(family, side, tick_count=ticks)


SESSION_CHOICES = tuple(FUTURE_SESSION_CHOICES)


@dataclass(frozen=True)
class Sessions:
    """The sessions the futures of a run cover: "day", "night" or "both", for every futures code
    (`future`) or for single codes (`codes`, which win); None leaves it to the data."""

    future: str | None = None
    codes: Mapping[str, str] = field(default_factory=dict)

    @classmethod
    def from_value(cls, value: Any, where: str = "Backtest") -> Sessions:
        """Sessions from one choice for all futures, or a table of "future" and codes to
        choices ("stock" takes only "day"); `where` names the source in a refusal."""
        if isinstance(value, Sessions):
            return value
        if value is None:
            return cls()
        if not isinstance(value, Mapping):
            return cls(future=_session_choice(value, f"{where}: sessions"))
        future, codes = None, {}
        for key, choice in value.items():
            checked = _session_choice(choice, f"{where}: sessions of {key}")
            if key == "stock":
                if checked != "day":
                    raise ConfigError(f"{where}: stocks trade the day session only")
            elif key == "future":
                future = checked
            else:
                codes[str(key)] = checked
        return cls(future, codes)

    def merged(self, other: Sessions) -> Sessions:
        """These sessions with every choice that `other` makes taking its place."""
        future = self.future if other.future is None else other.future
        return Sessions(future, {**self.codes, **other.codes})

    def choice(self, code: str) -> str | None:
        return self.codes.get(code, self.future)


def _session_choice(value: Any, where: str) -> str:
    if value not in SESSION_CHOICES:
        raise ConfigError(f'{where} must be "day", "night" or "both", not {value!r}')
    return str(value)


def option_sessions(values: Sequence[str]) -> Sessions:
    """The sessions of every --sessions flag, CHOICE or CODE=CHOICE, checked like the same
    setting of a file; the later flags win."""
    sessions = Sessions()
    for text in values:
        code, sep, choice = text.partition("=")
        value: Any = {code.strip(): choice.strip()} if sep else text.strip()
        sessions = sessions.merged(Sessions.from_value(value, "--sessions"))
    return sessions


LIMIT_FILLS = ("at", "through")


@dataclass(frozen=True)
class Margin:
    """The margin of one futures contract, NT$: `initial` to open it, `maintenance` to keep it."""

    initial: float
    maintenance: float


@dataclass(frozen=True)
class OrderRules:
    """How orders fill and what they may spend. `limit_fill` "at": a resting limit fills when a
    print reaches its price, "through": only when a print goes beyond it; `volume_limit`: a tick
    fills at most its own quantity; `size_to_cash`: a stock buy beyond the cash is cut to the lots
    the cash buys instead of being rejected; `margins`: futures codes whose margins differ from
    the contract table's."""

    limit_fill: str = "at"
    volume_limit: bool = False
    size_to_cash: bool = False
    margins: Mapping[str, Margin] = field(default_factory=dict)

    @classmethod
    def from_values(
        cls,
        limit_fill: Any = None,
        volume_limit: Any = None,
        size_to_cash: Any = None,
        margins: Any = None,
        where: str = "Backtest",
    ) -> OrderRules:
        """Rules from the settings of a file, the flags or Backtest's keywords (None: the
        default), checked alike; `where` names the source in a refusal."""
        fill = "at" if limit_fill is None else limit_fill
        if fill not in LIMIT_FILLS:
            raise ConfigError(f'{where}: limit_fill must be "at" or "through", not {fill!r}')
        return cls(
            limit_fill=fill,
            volume_limit=_switch(volume_limit, f"{where}: volume_limit"),
            size_to_cash=_switch(size_to_cash, f"{where}: size_to_cash"),
            margins=margins_from(margins or {}, f"{where}: margin"),
        )


def _switch(value: Any, where: str) -> bool:
    if value is None:
        return False
    if not isinstance(value, bool):
        raise ConfigError(f"{where} must be true or false, not {value!r}")
    return value


def margins_from(mapping: Any, where: str = "margin") -> dict[str, Margin]:
    """Margins from the TOML shape: a table per code with `initial` and `maintenance` (NT$ of
    one contract); the maintenance margin may not exceed the initial one."""
    if not isinstance(mapping, Mapping):
        raise ConfigError(f"{where} must be a table of code = {{ initial, maintenance }}")
    out = {}
    for code, table in mapping.items():
        place = f"{where}.{code}"
        if isinstance(table, Margin):
            table = vars(table)
        _refuse_unknown(table, ("initial", "maintenance"), place)
        if "initial" not in table or "maintenance" not in table:
            raise ConfigError(f"{place} needs both initial and maintenance")
        initial = _number(table["initial"], f"{place}.initial", float)
        maintenance = _number(table["maintenance"], f"{place}.maintenance", float)
        if maintenance > initial:
            raise ConfigError(
                f"{place}: the maintenance margin {maintenance:,.0f} exceeds the initial "
                f"margin {initial:,.0f}"
            )
        out[str(code)] = Margin(initial, maintenance)
    return out


ROLL_CHOICES = ("trades", "volume", "adjusted")
ADJUST_CHOICES = ("difference", "ratio")


@dataclass(frozen=True)
class RollSettings:
    """How a run moves from one contract month to the next; see `engine.rolls`."""

    roll: str = "trades"
    roll_days: int = 1
    adjust: str = "difference"

    @classmethod
    def checked(
        cls, roll: Any = None, roll_days: Any = None, adjust: Any = None, where: str = "Backtest"
    ) -> RollSettings:
        """The settings from loose values, None keeping the default; ConfigError names a bad one."""
        default = cls()
        roll = default.roll if roll is None else roll
        if roll not in ROLL_CHOICES:
            raise ConfigError(
                f"{where}: roll must be one of {', '.join(ROLL_CHOICES)}, not {roll!r}"
            )
        days = default.roll_days if roll_days is None else roll_days
        if isinstance(days, bool) or not isinstance(days, int) or days < 0:
            raise ConfigError(f"{where}: roll_days must be a whole number from 0, not {days!r}")
        adjust = default.adjust if adjust is None else adjust
        if adjust not in ADJUST_CHOICES:
            raise ConfigError(
                f"{where}: adjust must be one of {', '.join(ADJUST_CHOICES)}, not {adjust!r}"
            )
        return cls(str(roll), days, str(adjust))


@dataclass(frozen=True)
class RunConfig:
    capital: int = DEFAULT_CAPITAL
    products: dict[str, str] | None = None  # None: every code of the ticks but the benchmark
    fees: Fees = field(default_factory=Fees)
    sessions: Sessions = field(default_factory=Sessions)
    risk_free: float | None = None  # None: not set here
    holidays: str | None = None  # the path of the user's calendar; None: the bundled one
    rules: OrderRules = field(default_factory=OrderRules)
    rolls: RollSettings = field(default_factory=RollSettings)
    settlement: str | None = None  # the final settlement prices' file


def risk_free_rate(value: Any, where: str) -> float:
    """A yearly risk-free rate, from 0 up to (not including) 1, such as 0.015."""
    rate = _number(value, where, float)
    if rate is None or rate >= 1:
        raise ConfigError(
            f"{where} must be a yearly rate from 0 below 1, such as 0.015, not {value!r}"
        )
    return float(rate)


def _refuse_unknown(mapping: Any, known: tuple[str, ...], where: str) -> None:
    if not isinstance(mapping, Mapping):
        raise ConfigError(f"{where} must be a table, not {mapping!r}")
    for key in mapping:
        if key not in known:
            raise ConfigError(f"{where}: unknown setting {key!r} (known: {', '.join(known)})")


def _number(value: Any, where: str, kind: type) -> Any:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError(f"{where} must be a number, not {value!r}")
    if kind is int and value != int(value):
        raise ConfigError(f"{where} must be a whole number, not {value!r}")
    if value < 0:
        raise ConfigError(f"{where} must not be negative, not {value!r}")
    return kind(value)


def _day_trade_tax(value: Any, where: str) -> float | None:
    if value is None:
        return None
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ConfigError(f"{where}.day_trade_tax must be a number, not {value!r}")
    if not 0 <= value <= DAY_TRADE_TAX_MAX:
        raise ConfigError(
            f"{where}: the day-trade tax must be a rate from 0 to {DAY_TRADE_TAX_MAX} (day "
            f"trades pay at most the stock tax of 0.3%), not {float(value)!r}"
        )
    return float(value)


def _family(mapping: Any, where: str) -> FamilyCosts:
    _refuse_unknown(mapping, ("fee", "tax", "per_trade_cost", "slippage"), where)
    slippage = mapping.get("slippage")
    if isinstance(slippage, Mapping):
        _refuse_unknown(slippage, ("buy", "sell"), f"{where}.slippage")
        buy = _number(slippage.get("buy"), f"{where}.slippage.buy", int)
        sell = _number(slippage.get("sell"), f"{where}.slippage.sell", int)
    else:
        buy = sell = _number(slippage, f"{where}.slippage", int)
    return FamilyCosts(
        fee=_number(mapping.get("fee"), f"{where}.fee", float),
        tax=_number(mapping.get("tax"), f"{where}.tax", float),
        per_trade_cost=_number(mapping.get("per_trade_cost"), f"{where}.per_trade_cost", int),
        slippage_buy=buy,
        slippage_sell=sell,
    )


def products_from(mapping: Any, where: str = "products") -> dict[str, str]:
    if not isinstance(mapping, Mapping):
        raise ConfigError(f"{where} must be a table of code = product type, not {mapping!r}")
    for code, kind in mapping.items():
        if kind not in PRODUCT_TYPES:
            raise ConfigError(f'{where}.{code} must be "Stock" or "Future", not {kind!r}')
    return dict(mapping)


def config_from_mapping(mapping: Mapping[str, Any], where: str) -> RunConfig:
    known = (
        "capital", "products", "sessions", "risk_free", "holidays", *FAMILIES, "day_trade_tax",
        *RULES, "roll", "roll_days", "adjust", "settlement",
    )  # fmt: skip
    _refuse_unknown(mapping, known, where)
    capital = _number(mapping.get("capital", DEFAULT_CAPITAL), f"{where}: capital", int)
    if capital < 1:
        raise ConfigError(f"{where}: capital must be 1 or more, not {capital}")
    products = mapping.get("products")
    fees = {key: mapping[key] for key in (*FAMILIES, "day_trade_tax") if key in mapping}
    return RunConfig(
        capital=capital,
        products=None if products is None else products_from(products, f"{where}: products"),
        fees=Fees.from_mapping(fees, where),
        sessions=Sessions.from_value(mapping.get("sessions"), where),
        risk_free=None
        if mapping.get("risk_free") is None
        else risk_free_rate(mapping["risk_free"], f"{where}: risk_free"),
        holidays=_config_path(mapping.get("holidays"), where, "holidays", "a CSV file"),
        rules=OrderRules.from_values(
            mapping.get("limit_fill"),
            mapping.get("volume_limit"),
            mapping.get("size_to_cash"),
            mapping.get("margin"),
            where=where,
        ),
        rolls=RollSettings.checked(
            mapping.get("roll"), mapping.get("roll_days"), mapping.get("adjust"), where
        ),
        settlement=_config_path(mapping.get("settlement"), where, "settlement", "a file"),
    )


# The order rules' settings in a file: their names as OrderRules' fields, but "margin".
RULES = ("limit_fill", "volume_limit", "size_to_cash", "margin")


def _config_path(value: Any, where: str, key: str, kind: str) -> str | None:
    """A file a config names; a relative path is taken from the config's folder, so that the
    config and its files can move together."""
    if value is None:
        return None
    if not isinstance(value, str) or not value.strip():
        raise ConfigError(f"{where}: {key} must be the path of {kind}, not {value!r}")
    return os.path.join(os.path.dirname(os.path.abspath(where)), os.path.expanduser(value))


def load_config(path: str) -> RunConfig:
    """The settings of a TOML file; ConfigError names a bad one."""
    try:
        with open(path, "rb") as file:
            mapping = tomllib.load(file)
    except OSError as error:
        raise ConfigError(f"{path}: {error.strerror or error}") from None
    except tomllib.TOMLDecodeError as error:
        raise ConfigError(f"{path}: not valid TOML: {error}") from None
    return config_from_mapping(mapping, path)


def parse_cost(assignment: str) -> Fees:
    """`family.setting=value` from --cost, for example `stock.fee=0.0005` or
    `future.slippage=2`, as fees that set only that value."""
    name, sep, text = assignment.partition("=")
    family, dot, setting = name.strip().partition(".")
    if not sep or not dot or family not in FAMILIES:
        raise ConfigError(
            f"--cost {assignment!r}: give FAMILY.SETTING=VALUE with FAMILY stock or future"
        )
    try:
        value: Any = float(text) if setting in ("fee", "tax") else int(text)
    except ValueError:
        raise ConfigError(f"--cost {assignment!r}: {text.strip()!r} is not a number") from None
    return Fees.from_mapping({family: {setting: value}}, "--cost")


def option_rolls(
    roll: str | None, roll_days: int | None, adjust: str | None, configured: RollSettings
) -> RollSettings:
    """The roll settings of --roll, --roll-days and --adjust over those of the config file."""
    return RollSettings.checked(
        configured.roll if roll is None else roll,
        configured.roll_days if roll_days is None else roll_days,
        configured.adjust if adjust is None else adjust,
        "--roll",
    )


def option_risk_free(flag: float | None, configured: float | None) -> float:
    """The rate of --risk-free, else of the config file, else 0; checked alike."""
    if flag is not None:
        return risk_free_rate(flag, "--risk-free")
    return 0.0 if configured is None else configured


def option_fees(slippage: int | None, day_trade_tax: float | None, costs: Sequence[str]) -> Fees:
    """The costs that --slippage, --day-trade-tax and every --cost set, checked like the same
    settings of a file; the later flags win."""
    fees = Fees()
    if slippage is not None:
        steps = {family: {"slippage": slippage} for family in FAMILIES}
        fees = fees.merged(Fees.from_mapping(steps, "--slippage"))
    if day_trade_tax is not None:
        fees = fees.merged(Fees.from_mapping({"day_trade_tax": day_trade_tax}, "--day-trade-tax"))
    for assignment in costs:
        fees = fees.merged(parse_cost(assignment))
    return fees


def option_rules(
    configured: OrderRules, limit_fill: str | None, volume_limit: bool, size_to_cash: bool
) -> OrderRules:
    """The rules of the config file with --limit-fill, --volume-limit and --size-to-cash over
    them, checked like the same settings of a file."""
    changes: dict[str, Any] = {}
    if limit_fill is not None:
        changes["limit_fill"] = OrderRules.from_values(limit_fill, where="--limit-fill").limit_fill
    if volume_limit:
        changes["volume_limit"] = True
    if size_to_cash:
        changes["size_to_cash"] = True
    return replace(configured, **changes)
