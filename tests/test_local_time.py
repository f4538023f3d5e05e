"""Tick times equal the host's datetime.fromtimestamp, fold and microsecond rounding included; the
notice of a local zone other than Taiwan's."""

import os
import random
import subprocess
import sys
import time
from datetime import datetime

import pytest

ZONES = ["Asia/Taipei", "America/New_York", "Europe/London", "Australia/Lord_Howe", "UTC"]


@pytest.fixture
def zone(request):
    saved = os.environ["TZ"]
    os.environ["TZ"] = request.param
    time.tzset()
    yield request.param
    os.environ["TZ"] = saved
    time.tzset()


def stamps():
    rng = random.Random(7)
    out = [0, -1, 1.5e-6, 2.5e-6, -0.5e-6, 1700000000.0000005, 1700000000.9999995, 2**31, -(2**31)]
    # around the offset changes of the zones above, and a repeated hour (fold)
    for base in (1730611800, 1710052200, 1711846800, 1712415600, 1728149400):
        out += [base + k * 900 + f for k in range(-8, 9) for f in (0, 0.25, 0.9999994)]
    out += [rng.uniform(-2e9, 4e9) for _ in range(3000)]
    out += [rng.randrange(-(2**33), 2**34) for _ in range(1000)]
    return out


@pytest.mark.parametrize("zone", ZONES, indirect=True)
@pytest.mark.filterwarnings("ignore:the local time zone is:UserWarning")
@pytest.mark.filterwarnings("ignore:market_type .* has no session windows:UserWarning")
def test_tick_time_is_the_hosts_local_time(mod, zone):
    qm = mod.QuoteManager()
    for ts in stamps():
        qm.clear_ticks()  # no gap filling between unrelated stamps
        qm.add_tick({"timestamp": ts, "code": "C", "market_type": "Other", "close": 1.0,
                     "qty": 1, "tick_type": 1, "is_simulate": False})  # fmt: skip
        got = qm.ticks["C"]["last_tick"]["dt"]
        expected = datetime.fromtimestamp(ts)
        assert (got, got.fold) == (expected, expected.fold), ts


@pytest.mark.parametrize("ts", [float("nan"), float("inf"), 1e20, 2**70, -1e20])
def test_unconvertible_time_stamps_raise_the_hosts_error(mod, ts):
    with pytest.raises(Exception) as expected:
        datetime.fromtimestamp(ts)
    qm = mod.QuoteManager()
    with pytest.raises(type(expected.value)) as got:
        qm.add_tick({"timestamp": ts, "code": "C"})
    assert str(got.value) == str(expected.value)
    assert qm.ticks == {}


@pytest.mark.parametrize(
    "zone, notice",
    [
        ("UTC", "UserWarning: the local time zone is UTC+00:00, not Taiwan's UTC+08:00"),
        ("America/New_York", "UserWarning: the local time zone is UTC-0"),
        ("Asia/Kolkata", "UserWarning: the local time zone is UTC+05:30, not Taiwan's"),
        ("Asia/Taipei", None),
        ("Asia/Shanghai", None),  # another zone, but Taiwan's offset: the same bars
    ],
)
def test_the_first_quote_manager_says_when_the_zone_is_not_taiwans(zone, notice):
    code = (
        "from vulmer_pallix_backtest.modules.positions import positions\n"
        "positions.QuoteManager()\n"
        "positions.QuoteManager()\n"
    )
    env = {**os.environ, "TZ": zone, "PYTHONWARNINGS": "always"}
    run = subprocess.run(
        [sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True
    )
    lines = [line for line in run.stderr.splitlines() if "UserWarning" in line]
    if notice is None:
        assert lines == []
    else:
        assert len(lines) == 1 and notice in lines[0]
        assert "TZ=Asia/Taipei" in lines[0]
