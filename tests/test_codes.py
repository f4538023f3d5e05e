"""One contract under two names: a run trades the data's series under the code the strategy
asks for, and a run that trades nothing, or asks for a code the data lacks, says so."""

from dataclasses import dataclass
from pathlib import Path

import pytest
from strategy_files import HOLDER, write_exchange_daily, write_ticks
from support import run_cli

from vulmer_pallix_backtest.engine import Backtest, Strategy, StrategyFailed
from vulmer_pallix_backtest.engine.codes import resolve_codes
from vulmer_pallix_backtest.engine.loading import load_strategy
from vulmer_pallix_backtest.engine.ticks import read_tick_files
from vulmer_pallix_backtest.readers import InputOptions

EXAMPLE = Path(__file__).resolve().parents[1] / "examples" / "opening_range_breakout.py"
TRADED_AS_MXF = "MXF: traded the data's MTX series (the same contract under the exchange's symbol)"


@pytest.fixture(scope="module")
def exchange_file(tmp_path_factory):
    return write_exchange_daily(tmp_path_factory.mktemp("exchange"))


@pytest.fixture(scope="module")
def sample_ticks(tmp_path_factory):
    return read_tick_files([str(write_ticks(tmp_path_factory.mktemp("sample")))])


def ticks_of(*codes):
    return [
        {
            "timestamp": 1726450000.0 + index,
            "code": code,
            "market_type": "Stock" if code.isdigit() else "Future",
            "close": 100.0,
            "qty": 1,
            "tick_type": 0,
            "is_simulate": False,
        }
        for index, code in enumerate(codes)
    ]


@dataclass(frozen=True)
class Code:
    code: str = "MXF"


@pytest.mark.parametrize(
    "held, products, code, traded, renames, missing",
    [
        (("MTX",), None, "MXF", {"MXF": "Future"}, {"MTX": "MXF"}, ()),
        (("MXF",), {"MTX": "Future"}, None, {"MTX": "Future"}, {"MXF": "MTX"}, ()),
        # Both names held: each is its own series, nothing is renamed.
        (("MTX", "MXF"), None, "MXF", {"MTX": "Future", "MXF": "Future"}, {}, ()),
        # MTX is asked for under its own name, so MXF cannot take it over.
        (("MTX",), {"MTX": "Future"}, "MXF", {"MTX": "Future"}, {}, ("MXF",)),
        (("2330", "0050"), None, "2317", {"2330": "Stock"}, {}, ("2317",)),
        # A code the strategy names is traded even when the default leaves it out.
        (("2330", "0050"), None, "0050", {"2330": "Stock", "0050": "Stock"}, {}, ()),
        (("TMF",), None, "TMF", {"TMF": "Future"}, {}, ()),
        (("TX",), None, "TXFR1", {"TX": "Future"}, {}, ("TXFR1",)),
    ],
)
def test_asked_codes_resolve_against_the_data(held, products, code, traded, renames, missing):
    plan = resolve_codes(ticks_of(*held), products, Code(code) if code else None)
    assert (plan.products, plan.renames, plan.missing) == (traded, renames, missing)


def test_the_reverse_pair_names_the_feed_code():
    plan = resolve_codes(ticks_of("MXF"), {"MTX": "Future"})
    assert plan.notes == [
        "MTX: traded the data's MXF series (the same contract under the quote feed's code)"
    ]
    renamed = plan.ticks(ticks_of("MXF", "2330"))
    assert [tick["code"] for tick in renamed] == ["MTX", "2330"]


def test_the_mxf_example_over_exchange_files_trades_mtx_as_mxf(mod, console, exchange_file):
    ticks = read_tick_files([str(exchange_file)], InputOptions(product="MTX"))
    assert {tick["code"] for tick in ticks} == {"MTX"}
    result = Backtest(load_strategy(f"{EXAMPLE}:OpeningRangeBreakout"), ticks).run()
    assert result.trades and {deal["code"] for deal in result.deals} == {"MXF"}
    assert result.products == {"MXF": "Future"} and list(result.sessions) == ["MXF"]
    assert result.notes.count(TRADED_AS_MXF) == 1 and result.warnings == []
    # A sweep hands the same ticks to every run.
    assert {tick["code"] for tick in ticks} == {"MTX"}


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::FutureWarning")
def test_the_command_line_says_once_which_series_it_traded(mod, exchange_file, tmp_path):
    out = tmp_path / "data"
    args = ["run", f"{EXAMPLE}:OpeningRangeBreakout", str(exchange_file), "--out", str(out)]
    status, text = run_cli(mod, [*args, "--quiet"])
    assert status == 0, text
    assert "Trading MXF (Future)" in text and text.count("traded the data's MTX series") == 1
    assert "warning:" not in text
    assert (out / "report" / "MXF-report.html").exists()
    # --codes takes either name of the contract.
    status, text = run_cli(mod, [*args, "--quiet", "--no-report", "--codes", "MXF"])
    assert status == 0 and "Trading MXF (Future)" in text


class Idle(Strategy):
    @dataclass(frozen=True)
    class Params:
        code: str = "MXF"

    def on_tick(self, tick):
        pass


@pytest.mark.parametrize(
    "code, warning",
    [
        ("MXF", "no trade: the strategy placed no order; the data holds MXF, 2330, 0050"),
        ("2317", "no trade: the strategy asked for 2317, the data holds MXF, 2330, 0050"),
    ],
)
def test_a_run_that_trades_nothing_names_the_codes_of_the_data(
    mod, console, sample_ticks, code, warning
):
    result = Backtest(Idle, sample_ticks, {"code": code}).run()
    assert result.deals == [] and result.warnings == [warning]


def test_an_order_under_the_other_name_is_told_which_code_to_ask_for(mod, console):
    class Buyer(Strategy):
        def on_tick(self, tick):
            self.broker.buy("MXF", 1)

    with pytest.raises(StrategyFailed) as caught:
        Backtest(Buyer, ticks_of("MTX", "MTX")).run()
    assert "MTX is the same contract: ask for MXF" in str(caught.value.__cause__)


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::FutureWarning")
@pytest.mark.parametrize(
    "source, warning",
    [
        (write_ticks, "no trade: the strategy placed no order; the data holds MXF, 2330, 0050"),
        # The holder hard-codes MXF, so the exchange's MTX ticks pass it by.
        (
            write_exchange_daily,
            "no trade: the strategy placed no order; the data holds MTX (the same contract as "
            "MXF: ask for MXF to trade it)",
        ),
    ],
)
def test_the_command_line_shows_the_warning(mod, tmp_path, source, warning):
    strategy = tmp_path / "holder.py"
    strategy.write_text(HOLDER)
    out = tmp_path / "data"
    args = ["run", f"{strategy}:Holder", str(source(tmp_path)), "--set", "every=100000"]
    status, text = run_cli(mod, [*args, "--no-report", "--quiet", "--out", str(out)])
    assert status == 0, text
    assert f"warning: {warning}" in text
