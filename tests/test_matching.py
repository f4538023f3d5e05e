"""Entries, first-in first-out covers, realised profit, the capital and the console lines."""

import enum

import pytest
from hypothesis import example, given
from hypothesis import strategies as st
from support import QuietConsole

CODE = "2330"


def deal(action, quantity, price=100.0, code=CODE, ts=0.0, product_type="Stock"):
    return {
        "trade_id": f"T{ts}", "code": code, "action": action, "price": price,
        "quantity": quantity, "exchange_ts": ts, "product_type": product_type,
    }  # fmt: skip


@pytest.fixture
def account(mod, console):
    return mod.Positions()


def no_slippage(account):
    for family in ("stock", "future"):
        for side in ("buy", "sell"):
            account.update_fee_settings(family, side, tick_count=0)


def lots(account, side, code=CODE):
    return [lot["quantity"] for lot in account.positions[code][side]]


@pytest.mark.parametrize(
    "sell, pieces, long_left, short_left",
    [
        (2, [2], [3], []),  # the oldest lot goes first and is removed
        (4, [2, 2], [1], []),  # partly into the second lot
        (7, [2, 3], [], [2]),  # both lots, and the rest opens a short lot
    ],
)
def test_a_sell_covers_long_lots_oldest_first(
    account, console, sell, pieces, long_left, short_left
):
    account.set_positions(deal("Buy", 2, ts=1.0), "Stock")
    account.set_positions(deal("Buy", 3, ts=2.0), "Stock")
    first_lot = account.positions[CODE]["buy"][0]
    console.lines.clear()

    account.set_positions(deal("Sell", sell, price=105.0, ts=3.0), "Stock")

    rows = account._profit_report["rows"]
    assert [row["qty"] for row in rows] == pieces
    assert [row["entry_dt"] for row in rows] == [1.0, 2.0][: len(pieces)]
    assert [row["exit_dt"] for row in rows] == [3.0] * len(pieces)
    assert lots(account, "buy") == long_left and lots(account, "sell") == short_left
    if long_left == [3]:
        assert first_lot["quantity"] == 0 and account.positions[CODE]["buy"][0] is not first_lot
    info = account._account_infos[CODE]
    assert info["cover_times"] == 1
    assert info["entry_times"] == 2 + len(short_left)  # the rest is an entry of its own
    assert info["profit"] == account._profit_report["profit"] == sum(r["profit"] for r in rows)
    assert info["net_profit"] == pytest.approx(info["receive_amount"] - info["payable_amount"])
    shown = short_left[0] if short_left else sell
    assert console.lines[-1].startswith(f"[bold red][回測] 沖銷 {CODE} {shown} 張, 損益: ")
    assert console.lines[-1].endswith(" [/bold red]")
    # two debug lines per piece, the summary, for a flip the entry summary, the trade line
    assert len(console.lines) == 2 * len(pieces) + 2 + len(short_left)


def test_profit_rows_price_both_sides(account):
    account.set_positions(deal("Buy", 2, price=100.0, ts=1.0), "Stock")
    account.set_positions(deal("Sell", 2, price=105.0, ts=2.0), "Stock")
    (row,) = account._profit_report["rows"]
    cost = account._Positions__calculate_trade_cost
    entry = cost(CODE, "Buy", 100.0, 2, "Stock", ignore_tax=True, is_cover=True)
    exit_ = cost(CODE, "Sell", 105.0, 2, "Stock")
    entry_value = entry["price"] * entry["min_qty"]
    exit_value = exit_["price"] * exit_["min_qty"]
    trade_cost = entry["fee"] + entry["tax"] + entry["fixed_cost"]
    cover_cost = exit_["fee"] + exit_["tax"] + exit_["fixed_cost"]
    profit = (exit_value - entry_value) - (cover_cost + trade_cost)
    assert list(row) == [
        "code", "entry_dt", "entry_price", "entry_origin_price", "exit_dt", "exit_price",
        "exit_origin_price", "qty", "min_qty", "trade_cost", "cover_cost", "profit", "profit_ratio",
    ]  # fmt: skip
    assert row == {
        "code": CODE, "entry_dt": 1.0, "entry_price": 101.5, "entry_origin_price": 100.0,
        "exit_dt": 2.0, "exit_price": 103.5, "exit_origin_price": 105.0, "qty": 2,
        "min_qty": 2000, "trade_cost": trade_cost, "cover_cost": cover_cost, "profit": profit,
        "profit_ratio": profit / (entry_value + trade_cost),
    }  # fmt: skip


def test_cover_result(account):
    account.set_positions(deal("Sell", 2, price=600.0), "Stock")
    lot = {**deal("Buy", 5, price=590.0, ts=9.0)}
    result = account._Positions__calculate_profit(lot, "Stock")
    (row,) = account._profit_report["rows"]
    assert list(result) == [
        "receivable_total", "payable_total", "origin_profit", "cover_cost_total",
        "trade_cost_total", "cost", "profit", "is_covered", "un_cover_qty",
    ]  # fmt: skip
    assert result["is_covered"] is False and result["un_cover_qty"] == 3
    assert (
        result["profit"] == row["profit"]
        and result["cost"] == row["cover_cost"] + row["trade_cost"]
    )
    assert result["origin_profit"] == result["payable_total"] - result["receivable_total"]
    assert lot["quantity"] == 5  # the caller sets the remainder


@pytest.mark.parametrize("first, second", [("Buy", "Sell"), ("Sell", "Buy")])
def test_a_round_trip_without_slippage_leaves_the_realised_profit(account, first, second):
    no_slippage(account)
    account.set_positions(deal(first, 3, price=100.0), "Stock")
    account.set_positions(deal(second, 3, price=110.0), "Stock")
    profit = account._profit_report["profit"]
    assert profit == sum(row["profit"] for row in account._profit_report["rows"]) != 0
    # the opening cost was paid at the entry and is not taken a second time at the cover
    assert account.current_capital - 100000 == pytest.approx(profit, abs=1e-6)


def test_a_flip_pays_for_its_new_position(account, console):
    no_slippage(account)
    account.set_positions(deal("Buy", 2, price=100.0), "Stock")
    account.set_positions(deal("Sell", 5, price=110.0), "Stock")  # covers 2, opens 3 short
    lines = console.lines[-3:]
    account.set_positions(deal("Buy", 3, price=90.0), "Stock")  # covers the 3
    assert lots(account, "buy") == [] and lots(account, "sell") == []
    assert account._account_infos[CODE]["entry_times"] == 2
    assert account.current_capital - 100000 == pytest.approx(
        account._profit_report["profit"], abs=1e-6
    )
    assert lines[0].startswith("[bold yellow][做多沖銷]本金: ")
    assert lines[1].startswith("[bold pink1][做空進場]本金: ")
    assert lines[2].startswith(f"[bold red][回測] 沖銷 {CODE} 3 張")


@pytest.mark.parametrize(
    "first, second, profit",
    [("Buy", "Sell", 434.75), ("Sell", "Buy", -19_583.25)],
)
def test_a_round_trip_moves_the_capital_by_its_profit(account, first, second, profit):
    """The entry is charged with its side's slippage reversed and the cover reprices the lot
    unreversed; the capital still moves by the profit row, not by the charge."""
    account.set_positions(deal(first, 1, price=600.0), "Stock")
    account.set_positions(deal(second, 1, price=610.0), "Stock")
    assert account._profit_report["profit"] == pytest.approx(profit)
    assert account.current_capital - 100000 == pytest.approx(profit, abs=1e-6)


FEE_CHANGES = st.one_of(
    st.none(),
    st.tuples(
        st.sampled_from(["stock", "future"]),
        st.sampled_from(["buy", "sell"]),
        st.fixed_dictionaries(
            {},
            optional={
                "fee": st.sampled_from([0.0, 0.001425, 0.01]),
                "tax": st.sampled_from([0.0, 0.003]),
                "per_trade_cost": st.integers(0, 50),
                "tick_count": st.integers(0, 5),
                "direction": st.sampled_from(["up", "down"]),
            },
        ),
    ),
)
DEALS = st.lists(
    st.tuples(
        st.sampled_from([(CODE, "Stock"), ("0050", "Stock"), ("MXF", "Future"), ("ZZF", "Future")]),
        st.sampled_from(["Buy", "Sell"]),
        st.integers(min_value=0, max_value=5),
        st.sampled_from([9.99, 99.55, 100.0, 600.3, 1000.0, 18003.0, 21896.0]),
        FEE_CHANGES,
    ),
    max_size=16,
)


@given(DEALS)
# A lot booked with no quantity pays its fixed cost; the cover that takes it off gives it back.
@example(
    [
        ((CODE, "Stock"), "Buy", 0, 9.99, None),
        ((CODE, "Stock"), "Buy", 1, 9.99, None),
        ((CODE, "Stock"), "Sell", 1, 9.99, None),
    ]
)
def test_the_capital_moves_by_the_realised_profit(mod, sequence):
    """Entries, partial covers, flips and fee changes between an entry and its cover: whenever
    the book is flat, the capital has moved by the profit total."""
    account = mod.Positions()
    saved, mod.console = mod.console, QuietConsole()
    try:
        for i, ((code, product_type), action, quantity, price, change) in enumerate(sequence):
            if change is not None:
                family, side, values = change
                account.update_fee_settings(family, side, **values)
            account.set_positions(
                deal(action, quantity, price, code, float(i), product_type), product_type
            )
            flat = not any(lot for book in account.positions.values() for lot in book.values())
            if flat:
                total = sum(row["profit"] for row in account._profit_report["rows"])
                assert account.current_capital - account.initial_capital == pytest.approx(
                    total, rel=1e-9, abs=1e-6
                )
    finally:
        mod.console = saved


def test_the_entry_charge_follows_the_lot_object(mod, account):
    """A lot moved into another list keeps its charge; a lot the account did not book (made by
    hand, or a copy of a booked one) gives back only its profit."""
    account.set_positions(deal("Buy", 2, price=600.0), "Stock")
    book = account.positions[CODE]
    book["buy"] = list(book["buy"])  # the same lot object in a new list
    account.set_positions(deal("Sell", 1, price=610.0), "Stock")
    account.positions[CODE] = {"buy": [dict(book["buy"][0])], "sell": []}  # a copy
    charged = 100000 - account.current_capital + account._profit_report["profit"]
    account.set_positions(deal("Sell", 1, price=610.0), "Stock")
    profit = account._profit_report["profit"]
    assert account.current_capital - 100000 == pytest.approx(profit - charged, abs=1e-6)

    by_hand = mod.Positions()
    by_hand.positions[CODE] = {"buy": [deal("Buy", 1, price=600.0)], "sell": []}
    by_hand.set_positions(deal("Sell", 1, price=610.0), "Stock")
    assert by_hand.current_capital - 100000 == by_hand._profit_report["profit"]


def test_a_replaced_matching_method_still_returns_the_entry_charges(mod, account):
    own = vars(mod.Positions)["_Positions__calculate_profit"]
    account._Positions__calculate_profit = lambda lot, product_type: own(account, lot, product_type)
    for price in (600.0, 601.0, 602.0):
        account.set_positions(deal("Sell", 1, price=price), "Stock")
    account.set_positions(deal("Buy", 2, price=590.0), "Stock")
    account.set_positions(deal("Buy", 1, price=580.0), "Stock")
    assert lots(account, "sell") == []
    profit = account._profit_report["profit"]
    assert account.current_capital - 100000 == pytest.approx(profit, abs=1e-6)


def test_a_zero_quantity_cover_matches_nothing(account, console):
    account.set_positions(deal("Buy", 2), "Stock")
    capital = account.current_capital
    console.lines.clear()
    account.set_positions(deal("Sell", 0), "Stock")
    assert lots(account, "buy") == [2] and lots(account, "sell") == []
    assert account._profit_report == {"profit": 0, "rows": []}
    assert account._account_infos[CODE]["cover_times"] == 1
    assert account.current_capital == capital
    assert console.lines == [
        f"[bold yellow][做多沖銷]本金: {capital}, 應收金額: 0, 沖銷成本: 0[/bold yellow]",
        f"[bold red][回測] 沖銷 {CODE} 0 張, 損益: 0 [/bold red]",
    ]


def test_every_lot_touched_pays_the_fixed_costs(account):
    for _ in range(5):
        account.set_positions(deal("Buy", 1), "Stock")
    account.set_positions(deal("Sell", 5, price=101.0), "Stock")
    rows = account._profit_report["rows"]
    assert len(rows) == 5 and lots(account, "buy") == []
    cost = account._Positions__calculate_trade_cost
    one = cost(CODE, "Sell", 101.0, 1, "Stock")
    assert [row["cover_cost"] for row in rows] == [one["fee"] + one["tax"] + 10] * 5
    assert all(row["trade_cost"] > 10 for row in rows)


def test_a_piece_with_nothing_to_divide_by_does_not_stop_the_cover(account):
    no_slippage(account)
    account.update_fee_settings("stock", per_trade_cost=0)
    account.set_positions(deal("Buy", 1, price=0.0), "Stock")
    account.set_positions(deal("Buy", 1, price=0.0), "Stock")
    account.set_positions(deal("Sell", 2, price=1.0), "Stock")
    rows = account._profit_report["rows"]
    assert [repr(row["profit_ratio"]) for row in rows] == ["0.0", "0.0"]
    assert lots(account, "buy") == [] and lots(account, "sell") == []


def test_actions_and_product_types(mod, account):
    account.set_positions(deal(mod.Action.SELL.value, 1), "Stock")
    account.set_positions(deal("Sell", 1), "Future")
    assert lots(account, "sell") == [1, 1]
    assert account.product_type_mapper[CODE] == "Stock"  # the first product type stays


def test_the_lot_is_a_deep_copy_through_the_module_copy(mod, account, monkeypatch):
    trade = {**deal("Buy", 2), "tags": ["a"]}
    account.set_positions(trade, "Stock")
    lot = account.positions[CODE]["buy"][0]
    assert lot == trade and lot is not trade and lot["tags"] is not trade["tags"]
    trade["quantity"] = 9
    assert lot["quantity"] == 2

    copied = []

    class Copy:
        @staticmethod
        def deepcopy(value):
            copied.append(value)
            return dict(value)

    monkeypatch.setattr(mod, "copy", Copy)
    plain = deal("Buy", 1)
    account.set_positions(plain, "Stock")
    assert copied == [plain]


def test_the_buy_marker_of_matching_is_the_current_action_enumeration(mod, account, monkeypatch):
    account.set_positions(deal("Buy", 1), "Stock")
    account.set_positions(deal("Sell", 1), "Stock")  # covers with the real enumeration
    monkeypatch.setattr(mod, "Action", enum.Enum("Action", {"BUY": "Sell", "SELL": "Buy"}))
    account.set_positions(deal("Buy", 1), "Stock")
    # "Sell" is now the buy marker: the long cover looks for short lots and finds none
    account.set_positions(deal("Sell", 1), "Stock")
    assert len(account._profit_report["rows"]) == 1
    assert lots(account, "buy") == [1] and lots(account, "sell") == [1]


def test_console_lines(account, console):
    account.set_positions(deal("Buy", 2, price=100.0), "Stock")
    account.set_positions(deal("Sell", 2, price=100.0), "Stock")
    account.set_positions(deal("Sell", 1, price=600.0), "Stock")
    account.set_positions(deal("Buy", 1, price=600.0), "Stock")
    account.set_positions(deal("Sell", 1, price=18000.0, code="TXF"), "Future")
    assert console.lines == [
        "[bold pink1][做多進場]本金: 100000, 應付金額: 198800.0, 進場成本: 293.29[/bold pink1]",
        "[bold red][回測] 進場 2330 2 張, 價格: 100.0, 手續費: 283.29, 交易稅: 0, 固定成本: 10[/bold red]",
        ("[blue]{'fee': 283.29, 'tax': 596.4000000000001, 'fixed_cost': 10, 'qty': 2, 'min_qty': 2000,"
         " 'price': 99.4, 'origin_price': 100.0}, 沖銷部位方向: Sell[/blue]"),
        ("[yellow]被沖銷的成本資訊: {'fee': 289.27500000000003, 'tax': 0, 'fixed_cost': 10, 'qty': 2,"
         " 'min_qty': 2000, 'price': 101.5, 'origin_price': 100.0}, 沖銷部位方向: Buy[/yellow]"),
        "[bold yellow][做多沖銷]本金: -99093.29000000001, 應收金額: 198800.0, 沖銷成本: 889.69[/bold yellow]",
        "[bold red][回測] 沖銷 2330 2 張, 損益: -5388.965 [/bold red]",
        "[bold pink1][做空進場]本金: 94611.035, 應付金額: 603000.0, 進場成本: 869.275[/bold pink1]",
        "[bold red][回測] 進場 2330 1 張, 價格: 600.0, 手續費: 859.275, 交易稅: 0, 固定成本: 10 [/bold red]",
        ("[blue]{'fee': 859.275, 'tax': 1809.0, 'fixed_cost': 10, 'qty': 1, 'min_qty': 1000,"
         " 'price': 603.0, 'origin_price': 600.0}, 沖銷部位方向: Buy[/blue]"),
        ("[yellow]被沖銷的成本資訊: {'fee': 850.725, 'tax': 0, 'fixed_cost': 10, 'qty': 1,"
         " 'min_qty': 1000, 'price': 597.0, 'origin_price': 600.0}, 沖銷部位方向: Sell[/yellow]"),
        "[bold yellow][做空沖銷]本金: -509258.24, 應收金額: 603000.0, 沖銷成本: 2678.275[/bold yellow]",
        "[bold red][回測] 沖銷 2330 1 張, 損益: -9539.0[/bold red]",
        "[bold pink1][做空進場]本金: 85072.03500000003, 應付金額: 3600600.0, 進場成本: 82.012[/bold pink1]",
        "[bold red][回測] 進場 TXF 1 口, 價格: 18000.0, 手續費: 72.012, 交易稅: 0, 固定成本: 10 [/bold red]",
    ]  # fmt: skip


def test_a_text_the_host_cannot_encode_still_prints(account, console):
    code = "\ud800x"  # a lone surrogate has no UTF-8 form
    account.set_positions(deal("Buy", 1, code=code), "Stock")
    assert console.lines[-1].startswith(f"[bold red][回測] 進場 {code} 1 張")


def _missing(key, trade):
    del trade[key]
    return trade


BAD_INPUT = [
    # (lots held first, the bad deal, its product type, error, message, state left)
    ([], _missing("code", deal("Buy", 1)), "Stock", KeyError, "code",
     {"books": {}, "entry_times": None}),
    ([], _missing("price", deal("Buy", 1)), "Stock", KeyError, "price",
     {"books": {CODE: ([], [])}, "entry_times": 1}),
    ([], deal("Buy", 1), "stock", Exception, "不支援的商品類型: stock",
     {"books": {CODE: ([], [])}, "entry_times": 1}),
    ([], deal("Buy", 2.0), "Stock", TypeError, "'quantity' must be int, not float",
     {"books": {CODE: ([], [])}, "entry_times": 1}),
    ([3], _missing("exchange_ts", deal("Sell", 1)), "Stock", KeyError, "exchange_ts",
     {"books": {CODE: ([3], [])}, "entry_times": 1, "debug_lines": 2}),
    ([3], deal("Sell", 1), "Bond", Exception, "不支援的商品類型: Bond",
     {"books": {CODE: ([3], [])}, "entry_times": 1}),
    ([3], deal("Sell", 2.0), "Stock", TypeError, "'quantity' must be int, not float",
     {"books": {CODE: ([3], [])}, "entry_times": 1}),
]  # fmt: skip


@pytest.mark.parametrize("held, trade, product_type, error, message, state", BAD_INPUT)
def test_bad_input_fails_where_it_is_read(
    account, console, held, trade, product_type, error, message, state
):
    for quantity in held:
        account.set_positions(deal("Buy", quantity), "Stock")
    capital = account.current_capital
    console.lines.clear()
    with pytest.raises(error, match=message) as info:
        account.set_positions(trade, product_type)
    assert type(info.value) is error
    # nothing is rolled back, and nothing after the failing read happened
    books = {
        code: (lots(account, "buy", code), lots(account, "sell", code))
        for code in account.positions
    }
    assert books == state["books"]
    if state["entry_times"] is not None:
        assert account._account_infos[CODE]["entry_times"] == state["entry_times"]
        assert account._account_infos[CODE]["cover_times"] == 0
    assert account.current_capital == capital
    assert account._profit_report == {"profit": 0, "rows": []}
    assert len(console.lines) == state.get("debug_lines", 0)


SEQUENCES = st.lists(
    st.tuples(
        st.sampled_from([(CODE, "Stock"), ("TXFL4", "Future")]),  # a code of no known product
        st.sampled_from(["Buy", "Sell"]),
        st.integers(min_value=0, max_value=6),
        st.sampled_from([99.55, 100.0, 600.3, 1000.0, 18003.0]),
    ),
    max_size=14,
)


@given(SEQUENCES)
def test_matching_agrees_with_the_baseline(mod, ref, sequence):
    """Lots, Profit rows and the totals are as in the baseline. The capital and the entry count
    differ by design: a flip pays for its new lot, and a short cover takes no opening cost twice."""
    ours, theirs = mod.Positions(), ref.Positions()
    silent = type("Silent", (), {"print": staticmethod(lambda text: None)})
    saved = mod.console, ref.console
    mod.console = ref.console = silent
    try:
        for i, ((code, product_type), action, quantity, price) in enumerate(sequence):
            trade = deal(action, quantity, price, code, float(i), product_type)
            ours.set_positions(dict(trade), product_type)
            theirs.set_positions(dict(trade), product_type)
    finally:
        mod.console, ref.console = saved
    assert repr(ours.positions) == repr(theirs.positions)
    assert repr(ours._profit_report) == repr(theirs._profit_report)
    for info in (*ours._account_infos.values(), *theirs._account_infos.values()):
        del info["entry_times"]
    assert repr(ours._account_infos) == repr(theirs._account_infos)


class LotByLot:
    """Trade costs through Python, which keep a cover on its lot-by-lot deletion."""

    def calculate_trade_cost(self, *args, **kwargs):
        return super().calculate_trade_cost(*args, **kwargs)


BIG_COVERS = st.lists(
    st.tuples(st.sampled_from(["Buy", "Sell"]), st.integers(min_value=0, max_value=40)),
    max_size=30,
)


@given(BIG_COVERS, st.booleans())
def test_covers_of_many_lots_leave_what_lot_by_lot_deletion_leaves(mod, sequence, broken):
    ours, today = mod.Positions(), type("Today", (LotByLot, mod.Positions), {})()
    outcome = {}
    for account in (ours, today):
        lines, saved = [], mod.console
        mod.console = type("Lines", (), {"print": staticmethod(lines.append)})()
        try:
            for i, (action, quantity) in enumerate(sequence):
                if broken and i == len(sequence) // 2 and account.positions.get(CODE):
                    # A lot that fails when read makes the cover stop with the lots before it used.
                    for side in account.positions[CODE].values():
                        if len(side) > 2:
                            del side[2]["exchange_ts"]
                trades = [deal(action, 1, 100.0 + i, ts=float(i))] * (quantity % 7)
                for trade in [*trades, deal(action, quantity, 100.0 - i, ts=float(i))]:
                    try:
                        account.set_positions(dict(trade), "Stock")
                    except KeyError:
                        lines.append("KeyError")
        finally:
            mod.console = saved
        outcome[account is ours] = (repr(account.positions), repr(account._profit_report),
                                    repr(account._account_infos), account.current_capital,
                                    lines)  # fmt: skip
    assert outcome[True] == outcome[False]


# --- Python code that runs while a cover is under way ----------------------------------------


class BookWatcher:
    """A console that looks at the long book of CODE at every line: each lot must be held once
    with a positive quantity, and every share bought must be open, in a Profit row or taken out
    by `act` (called at the first line, once) — never in two of those or in none."""

    def __init__(self, account, bought, act=None):
        self.account, self.bought, self.act = account, bought, act
        self.taken, self.lines, self.broken = 0, [], []

    def print(self, text):
        self.lines.append(text)
        book = self.account.positions[CODE]["buy"]
        quantities = [lot["quantity"] for lot in book]
        covered = sum(row["qty"] for row in self.account._profit_report["rows"])
        if (
            min(quantities, default=1) <= 0
            or len({id(lot) for lot in book}) != len(book)
            or sum(quantities) + covered + self.taken != self.bought
        ):
            self.broken.append((text, quantities, covered, self.taken))
        if self.act is not None:
            act, self.act = self.act, None
            act(self)


def take_oldest(watcher):
    watcher.taken += watcher.account.positions[CODE]["buy"].pop(0)["quantity"]


def cover_one_more(watcher):
    watcher.account.set_positions(deal("Sell", 1, price=104.0, ts=9.0), "Stock")


class PythonPriced:
    """Trade costs through Python: the cover publishes each piece on its own."""

    def _Positions__calculate_trade_cost(self, *args, **kwargs):
        return type(self).__mro__[2]._Positions__calculate_trade_cost(self, *args, **kwargs)


@pytest.mark.parametrize("priced", ["natively", "through Python"])
@pytest.mark.parametrize("act", [None, take_oldest, cover_one_more])
def test_every_console_line_sees_a_whole_book(mod, monkeypatch, priced, act):
    cls = mod.Positions if priced == "natively" else type("P", (PythonPriced, mod.Positions), {})
    account = cls()
    monkeypatch.setattr(mod, "console", QuietConsole())
    for i, quantity in enumerate([1, 2, 3, 4, 5]):
        account.set_positions(deal("Buy", quantity, ts=float(i)), "Stock")
    watcher = BookWatcher(account, bought=15, act=act)
    monkeypatch.setattr(mod, "console", watcher)

    account.set_positions(deal("Sell", 12, price=105.0, ts=8.0), "Stock")

    assert watcher.broken == []
    # two lines for each of at least four pieces, the summary, the trade line, and any of `act`
    assert len(watcher.lines) >= 2 * 4 + 2
    book = account.positions[CODE]
    rows = account._profit_report["rows"]
    assert book["sell"] == [] and all(lot["quantity"] > 0 for lot in book["buy"])
    open_shares = sum(lot["quantity"] for lot in book["buy"])
    assert open_shares + sum(row["qty"] for row in rows) + watcher.taken == 15
    if act is None:
        assert lots(account, "buy") == [3] and [row["qty"] for row in rows] == [1, 2, 3, 4, 2]
    if act is cover_one_more:
        assert lots(account, "buy") == [2] and account._account_infos[CODE]["cover_times"] == 2
    assert account._profit_report["profit"] == pytest.approx(sum(row["profit"] for row in rows))


def test_a_lot_another_cover_used_meanwhile_stops_the_cover(mod, monkeypatch):
    """The trade-cost method covers the lot itself while the cover prices it: the piece that
    counted on the lot's old quantity is left out and the cover fails; every share counts once."""
    monkeypatch.setattr(mod, "console", QuietConsole())
    nested = []

    class Nested(PythonPriced, mod.Positions):
        def _Positions__calculate_trade_cost(self, *args, **kwargs):
            if not nested:
                nested.append("cover")
                self.set_positions(deal("Sell", 1, price=103.0, ts=5.0), "Stock")
            return super()._Positions__calculate_trade_cost(*args, **kwargs)

    account = Nested()
    nested.append("entries")
    account.set_positions(deal("Buy", 2, ts=1.0), "Stock")
    account.set_positions(deal("Buy", 3, ts=2.0), "Stock")
    nested.clear()

    with pytest.raises(RuntimeError, match=f"部位在沖銷期間已被改動: {CODE}"):
        account.set_positions(deal("Sell", 4, price=105.0, ts=6.0), "Stock")

    rows = account._profit_report["rows"]
    assert lots(account, "buy") == [1, 3] and [row["qty"] for row in rows] == [1]


class Money(float):
    """An amount the fee settings may hold, which stays Money through the account's sums. Its
    multiplication (which only returning a part of an entry charge does) runs `Money.hook` once."""

    hook = None

    def __add__(self, other):
        return Money(float(self) + float(other))

    def __sub__(self, other):
        return Money(float(self) - float(other))

    def __rsub__(self, other):
        return Money(float(other) - float(self))

    def __truediv__(self, other):
        return Money(float(self) / float(other))

    def __mul__(self, other):
        hook, Money.hook = Money.hook, None
        if hook is not None:
            hook()
        return Money(float(self) * float(other))

    __radd__, __rmul__ = __add__, __mul__


@pytest.mark.parametrize("hook", ["covers the rest", "empties the book", "books many lots"])
def test_a_charge_whose_arithmetic_changes_the_book(mod, monkeypatch, hook):
    monkeypatch.setattr(mod, "console", QuietConsole())
    monkeypatch.setattr(Money, "hook", None)
    account = mod.Positions()
    no_slippage(account)
    account._fee_settings["stock"]["per_trade_cost"] = Money(10.0)
    account.set_positions(deal("Buy", 3, price=100.0, ts=1.0), "Stock")
    hooks = {
        "covers the rest": lambda: account.set_positions(deal("Sell", 2, 102.0, ts=3.0), "Stock"),
        "empties the book": lambda: account.positions[CODE]["buy"].clear(),
        "books many lots": lambda: [
            account.set_positions(deal("Buy", 1, 101.0, ts=4.0 + i), "Stock") for i in range(200)
        ],
    }
    Money.hook = hooks[hook]

    account.set_positions(deal("Sell", 1, price=101.0, ts=2.0), "Stock")  # returns a third

    assert Money.hook is None  # the hook ran inside the cover
    open_lots = account.positions[CODE]["buy"]
    assert all(lot["quantity"] > 0 for lot in open_lots)
    if open_lots:
        account.set_positions(deal("Sell", sum(lots(account, "buy")), 103.0, ts=999.0), "Stock")
    assert lots(account, "buy") == [] and lots(account, "sell") == []
    if hook != "empties the book":  # a lot taken out by hand never gives its charge back
        # every charge came back exactly once, so the capital moved by the profit rows
        profit = sum(row["profit"] for row in account._profit_report["rows"])
        assert account.current_capital - account.initial_capital == pytest.approx(profit)
