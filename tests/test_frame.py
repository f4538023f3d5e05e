"""Module start-up, the native method frame and its argument binding."""

import inspect
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest


def test_start_up_binds_names_in_order(mod):
    names = list(vars(mod))
    expected = [
        "copy", "json", "math", "os", "pd", "pl", "queue", "warnings", "matplotlib", "qs",
        "datetime", "timedelta", "Environment", "FileSystemLoader", "Any", "Dict", "List",
        "Literal", "Action", "BASIC_INFO", "FutureIndexContractValue", "OrderCond", "console",
        "make_dir", "base_dir", "static_dir", "env", "template", "QuoteManager", "Positions",
    ]  # fmt: skip
    assert [n for n in names if n in expected] == expected
    assert mod.pd.__name__ == "pandas" and mod.pl.__name__ == "polars"
    assert mod.qs.__name__ == "quantstats_lumi"
    assert mod.matplotlib.get_backend().lower() == "agg"
    assert mod.static_dir == mod.os.path.join(mod.base_dir, "../../static")
    assert Path(mod.base_dir) == Path(mod.__file__).resolve().parent
    assert mod.template.name == "profit_report.html"


def test_warning_filters_are_process_wide():
    code = (
        "import warnings, sys\n"
        "import vulmer_pallix_backtest.modules.positions.positions\n"
        "warnings.warn('f', FutureWarning)\n"
        "warnings.warn('r', RuntimeWarning)\n"
        "warnings.warn('u', UserWarning)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=False)
    assert out.returncode == 0, out.stderr
    assert "FutureWarning" not in out.stderr and "RuntimeWarning" not in out.stderr
    assert "UserWarning" in out.stderr


@pytest.mark.parametrize(
    "value, expected",
    [
        ("it's", 'it"s'),
        ({"a": 1, "b": "x", "c": True, "d": None}, '{"a": 1, "b": "x", "c": True, "d": None}'),
        (["it's"], '["it"s"]'),  # the host prints a text with an apostrophe in double quotes
        ([1.5, 2e-05], "[1.5, 2e-05]"),
    ],
)
def test_tojson_filter_is_the_text_form_with_double_quotes(mod, value, expected):
    tojson = mod.env.filters["tojson"]
    assert tojson(value) == expected
    assert mod.env.from_string("{{ v | tojson }}").render(v=value) == expected


def test_missing_template_fails_the_import(mod, tmp_path):
    package = Path(mod.__file__).resolve().parents[2]
    copy = tmp_path / "vulmer_pallix_backtest"
    shutil.copytree(package, copy)
    (copy / "static" / "templates" / "profit_report.html").unlink()
    code = "import vulmer_pallix_backtest.modules.positions.positions"
    out = subprocess.run(
        [sys.executable, "-c", code],
        capture_output=True,
        text=True,
        cwd=tmp_path,
        check=False,
        env={**os.environ, "PYTHONPATH": str(tmp_path)},
    )
    assert out.returncode != 0
    assert "TemplateNotFound" in out.stderr


def test_classes_are_plain_and_methods_carry_their_attributes(mod):
    qm, pos = mod.QuoteManager, mod.Positions
    assert qm.__bases__ == (object,) and pos.__bases__ == (object,)
    assert qm.__doc__ == "報價管理" and pos.__doc__ is None
    assert pos.__init__.__doc__ == "Position Module"
    method = pos.__dict__["_Positions__make_trade_record"]
    assert method.__name__ == "__make_trade_record"
    assert method.__qualname__ == "Positions.__make_trade_record"
    assert method.__module__ == mod.__name__
    assert method.__defaults__ is None
    assert method.__annotations__ == {
        "trade_id": "str", "code": "str", "action": "Literal['Buy', 'Sell']",
        "quantity": "int", "price": "float", "timestamp": "float",
        "trade_status": "Literal['Order', 'Deal', 'Cancel']", "return": "Dict[str, Any]",
    }  # fmt: skip
    assert method.__doc__.startswith("建立交易紀錄\n")
    assert pos.update_fee_settings.__defaults__ == (None,) * 6
    assert not hasattr(pos, "__init_account_info")
    assert hasattr(pos, "_Positions__init_account_info")


def test_signature_and_help_work_on_every_method(mod):
    for cls in (mod.QuoteManager, mod.Positions):
        for name, member in vars(cls).items():
            if isinstance(member, property):
                member = member.fget
            if (
                not callable(member)
                or name.startswith("__")
                and name.endswith("__")
                and name != "__init__"
            ):
                continue
            sig = inspect.signature(member)
            assert next(iter(sig.parameters)) == "self"
    sig = inspect.signature(mod.Positions().update_fee_settings)
    assert str(sig.parameters["fee"]) == "fee: 'float' = None"
    assert "設定手續費設定" in __import__("pydoc").render_doc(
        mod.Positions, renderer=__import__("pydoc").plaintext
    )


def test_fee_settings_is_a_read_only_property(mod):
    account = mod.Positions()
    assert account.fee_settings is account._fee_settings
    with pytest.raises(AttributeError):
        account.fee_settings = {}


def test_error_leaving_a_method_names_the_module_source_and_method(mod):
    account = mod.Positions()
    with pytest.raises(KeyError) as info:
        account.set_current_tick({})
    last = info.tb
    while last.tb_next:
        last = last.tb_next
    code = last.tb_frame.f_code
    assert code.co_filename == "src/vulmer_pallix_backtest/modules/positions/positions"
    assert code.co_name == "Positions.set_current_tick"


class _Str(str):
    pass


class _Int(int):
    pass


class _Float:
    def __float__(self):
        return 2.5


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda p: p.add_trade_record("t", 1, "Buy", 1, 1.0, 0.0, "Deal"), "'code' must be str, not int"),
        (lambda p: p.add_trade_record("t", _Str("x"), "Buy", 1, 1.0, 0.0, "Deal"), "'code' must be str, not _Str"),
        (lambda p: p.add_trade_record("t", "c", "Buy", True, 1.0, 0.0, "Deal"), "'quantity' must be int, not bool"),
        (lambda p: p.add_trade_record("t", "c", "Buy", 1.0, 1.0, 0.0, "Deal"), "'quantity' must be int, not float"),
        (lambda p: p.add_trade_record("t", "c", "Buy", _Int(1), 1.0, 0.0, "Deal"), "'quantity' must be int, not _Int"),
        (lambda p: p.add_trade_record("t", "c", "Buy", 1, "1", 0.0, "Deal"), "'price' must be a real number, not str"),
        (lambda p: p.add_trade_record("t", "c", "Buy", 1, None, 0.0, "Deal"), "'price' must be a real number, not NoneType"),
        (lambda p: p.set_current_tick([]), "'tick' must be dict, not list"),
        (lambda p: p.set_initial_capital(None), "'capital' must be int, not NoneType"),
        (lambda p: p.update_fee_settings("stock", "buy", fee=0), "'fee' must be float or None, not int"),
        (lambda p: p.update_fee_settings("stock", "buy", per_trade_cost=1.0), "'per_trade_cost' must be int or None, not float"),
        (lambda p: p.update_fee_settings("stock", "buy", tick_count=True), "'tick_count' must be int or None, not bool"),
        (lambda p: p.fetch_account_balance(1), "takes 1 positional argument but 2 were given"),
        (lambda p: p.set_initial_capital(), "missing required argument: 'capital'"),
        (lambda p: p.set_initial_capital(capital=1, cash=2), "unexpected keyword argument 'cash'"),
        (lambda p: p.set_initial_capital(1, capital=1), "multiple values for argument 'capital'"),
    ],
)  # fmt: skip
def test_binding_refuses_before_the_body_runs(mod, call, message):
    account = mod.Positions()
    before = (list(account.trade_records), repr(account._fee_settings), account.initial_capital)
    with pytest.raises(TypeError, match=message.replace("(", r"\(")):
        call(account)
    assert (
        list(account.trade_records),
        repr(account._fee_settings),
        account.initial_capital,
    ) == before


def test_binding_accepts_conversions_and_keywords(mod):
    account = mod.Positions()
    account.add_trade_record(
        trade_id="t",
        code="c",
        action="Buy",
        quantity=1,
        price=100,
        timestamp=_Float(),
        trade_status="Deal",
    )
    record = account.trade_records[-1]
    assert record["price"] == 100.0 and type(record["price"]) is float
    account.update_fee_settings("stock", "buy", fee=0.0, tax=None)
    assert account.fee_settings["stock"]["fee"] == 0.0
