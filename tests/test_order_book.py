"""The order book binding: its arguments, the tuples it hands back and its quiet path."""

import math

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from vulmer_pallix_backtest.modules.orders import OrderBook


@pytest.fixture
def book():
    book = OrderBook()
    book.add(1, 1, 2, limit=100.0)
    return book


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (lambda b: b.add(2, 1, 0), ValueError, "quantity must be at least 1, got 0"),
        (lambda b: b.add(2, 0, 1), ValueError, "side must be 1 .buy. or -1 .sell., got 0"),
        (
            lambda b: b.add(2, 1, 1, tif="GTD"),
            ValueError,
            'tif must be "ROD", "IOC", "FOK" or "GTC"',
        ),
        (lambda b: b.add(1, -1, 1), ValueError, "order 1 is open already"),
        (lambda b: b.add(2, -1, 1, trail=0.0), ValueError, "trail must be above 0"),
        (lambda b: b.add(2, -1, 1, stop=95, trail=2), ValueError, "a stop or a trail"),
        (lambda b: b.add(2, -1, 1, limit=math.nan), ValueError, "finite"),
        (lambda b: b.add(2, -1, 1, parent=7), ValueError, "parent order 7 is not open"),
        (lambda b: b.add(2, 1, "1"), TypeError, None),
        (lambda b: b.add(2, 1, 1, 100.0), TypeError, None),  # prices are keyword-only
        (lambda b: b.modify(9, limit=99), ValueError, "order 9 is not open"),
        (lambda b: b.modify(1, stop=99), ValueError, "order 1 has no stop price"),
        (lambda b: b.modify(1, quantity=0), ValueError, "above the filled quantity 0, got 0"),
        (lambda b: b.match(math.nan, 1), ValueError, "price must be a finite number, got nan"),
        (lambda b: b.match(math.inf, 1), ValueError, "price must be a finite number, got inf"),
        (lambda b: b.match(100.0, -1), ValueError, "quantity must be 0 or more"),
        (lambda b: b.set_limits(110.0, 90.0), ValueError, "lower daily limit is above"),
        (lambda b: b.set_limits(math.nan, None), ValueError, "a number or None"),
    ],
)
def test_bad_arguments_are_refused_and_change_nothing(book, call, error, message):
    before = book.open_orders()
    with pytest.raises(error, match=message):
        call(book)
    assert book.open_orders() == before


def test_a_bracket_round_trip_as_tuples():
    book = OrderBook(volume_limit=True)
    assert book.add(1, 1, 3, limit=100) is None
    assert book.add(2, -1, 1, limit=110, group=5, parent=1) is None
    assert book.add(3, -1, 1, stop=95, group=5, parent=1) is None
    assert len(book) == 3
    assert book.match(101.0, 9) is None
    assert book.match(100.0, 2) == [("fill", 1, 100.0, 2)]
    assert book.open_orders() == [
        (1, 1, 3, 2, 100.0, None, None, "ROD", True),
        (2, -1, 1, 0, 110.0, None, None, "ROD", False),
        (3, -1, 1, 0, None, 95.0, None, "ROD", False),
    ]
    assert book.match(99, 5) == [("fill", 1, 100.0, 1)]
    # the children start on the next tick, with the parent's quantity, behind nobody
    events = book.match(94, 5)
    assert events == [("trigger", 3, 94.0), ("fill", 3, 94.0, 3), ("cancel", 2)]
    assert [type(v) for v in events[1]] == [str, int, float, int]  # an int print comes back float
    assert len(book) == 0


def test_rejects_cancels_and_the_session_end():
    book = OrderBook(through=True)
    book.set_limits(90, 110)
    assert book.add(1, 1, 1, limit=111) == ("reject", 1, "limit price outside the daily limits")
    assert book.add(2, -1, 1, stop=89.5) == ("reject", 2, "stop price outside the daily limits")
    assert book.add(3, 1, 2, limit=100, tif="ROD") is None
    assert book.add(4, -1, 1, trail=2.5, tif="IOC") is None
    assert book.add(5, -1, 1, limit=105, parent=3) is None
    assert book.match(101, 1) == [("expire", 4, 1)]  # an IOC trail cannot fire on its first tick
    assert book.modify(3, limit=120) == ("reject", 3, "limit price outside the daily limits")
    assert book.modify(3, limit=101, quantity=4) is None
    assert book.match(101, 1) is None  # through: a print at a resting bid does not fill it
    assert book.cancel(42) == []
    assert book.expire_session() == [("expire", 3, 4), ("cancel", 5)]
    assert book.cancel(3) == [] and len(book) == 0
    book.set_limits(None, None)
    assert book.add(6, 1, 1, limit=1e6) is None


def test_quiet_ticks_return_none():
    book = OrderBook()
    for n in range(50):
        book.add(n, 1, 1, limit=90.0 - n)
        book.add(100 + n, -1, 1, stop=80.0 - n)
    book.add(500, -1, 1, trail=5.0)
    assert book.match(100.0, 1) is None  # every order's first eligible tick: nothing reached
    assert all(book.match(100.0 + i % 3, 1) is None for i in range(1000))
    assert book.match(97.0, 1) == [("trigger", 500, 97.0), ("fill", 500, 97.0, 1)]


# --- random paths ---------------------------------------------------------------------------------

PRICES = st.integers(190, 210).map(lambda n: n / 2)  # 95.0 to 105.0 in half points
KINDS = ("market", "limit", "stop", "stop-limit", "trail")
ACTIONS = st.one_of(
    st.tuples(
        st.just("add"),
        st.sampled_from(KINDS),
        st.sampled_from((1, -1)),
        st.integers(1, 3),
        PRICES,
        PRICES,
        st.sampled_from((0, 0, 1, 2)),  # OCO group
        st.sampled_from((0, 0, 0, 1, 2)),  # a parent among the last open orders (0: none)
    ),
    st.tuples(st.just("tick"), PRICES, st.integers(0, 4)),
    st.tuples(st.just("cancel"), st.integers(0, 6)),
    st.tuples(st.just("expire")),
)


def missed(order, price):
    """Whether an active order of a single kind should have traded at `price` (whole fills)."""
    _, side, _, _, limit, stop, trail, _, active = order
    if not active or trail is not None or (limit is not None and stop is not None):
        return False
    if limit is not None:
        return price <= limit if side == 1 else price >= limit
    if stop is not None:
        return price >= stop if side == 1 else price <= stop
    return True


def check_tick(book, volume_limit, price, quantity, events, quantities, filled, cancelled):
    for event in events or []:
        if event[0] == "fill":
            _, order_id, _, size = event
            assert order_id not in cancelled, event
            filled[order_id] = filled.get(order_id, 0) + size
            assert 0 < filled[order_id] <= quantities[order_id]
        elif event[0] == "cancel":
            cancelled.add(event[1])
    if volume_limit:
        assert sum(e[3] for e in events or [] if e[0] == "fill") <= quantity
    else:
        late = [o for o in book.open_orders() if missed(o, price)]
        assert not late, f"open after a print of {price} that reaches them: {late}"


@settings(max_examples=300)
@given(st.booleans(), st.lists(ACTIONS, min_size=4, max_size=30))
def test_random_paths_keep_the_book_consistent(volume_limit, actions):
    """However orders, ticks, cancels and session ends follow one another: no order fills beyond
    its quantity, a tick fills at most its quantity under the volume rule, a cancelled order
    never fills, and without the rule no single-kind order stays open after a print that reaches
    it (so the quiet path never skips a tick it should have matched)."""
    book = OrderBook(volume_limit=volume_limit)
    quantities, filled, cancelled, next_id = {}, {}, set(), 1
    for action in actions:
        if action[0] == "add":
            _, kind, side, quantity, price, other, group, parent_back = action
            open_ids = [o[0] for o in book.open_orders()]
            parent = open_ids[-parent_back] if 0 < parent_back <= len(open_ids) else 0
            prices = {
                "market": {},
                "limit": {"limit": price},
                "stop": {"stop": price},
                "stop-limit": {"stop": price, "limit": other},
                "trail": {"trail": abs(price - other) or 1.0},
            }[kind]
            assert book.add(next_id, side, quantity, group=group, parent=parent, **prices) is None
            # a child takes its parent's quantity when it starts
            quantities[next_id] = quantities[parent] if parent else quantity
            next_id += 1
        elif action[0] == "tick":
            _, price, quantity = action
            events = book.match(price, quantity)
            assert events is None or events
            check_tick(book, volume_limit, price, quantity, events, quantities, filled, cancelled)
        elif action[0] == "cancel":
            open_ids = [o[0] for o in book.open_orders()]
            events = book.cancel(open_ids[action[1] % len(open_ids)] if open_ids else 0)
            assert all(e[0] == "cancel" for e in events)
            cancelled.update(e[1] for e in events)
        else:
            events = book.expire_session()
            assert all(e[0] in ("expire", "cancel") for e in events)
            cancelled.update(e[1] for e in events)
            assert all(not o[8] or o[7] != "ROD" for o in book.open_orders())
