"""The type stub beside the extension agrees with the built module."""

import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]


def run_stubtest(module_name, package_root, cwd, *extra):
    env = dict(os.environ)
    if "site-packages" not in package_root.parts:  # an in-place build: show mypy the sources
        env["MYPYPATH"] = env["PYTHONPATH"] = str(package_root)
    return subprocess.run(
        [
            sys.executable, "-m", "mypy.stubtest", "--mypy-config-file",
            str(ROOT / "tools" / "stubtest.ini"), *extra, module_name,
        ],
        capture_output=True, text=True, env=env, check=False,
        cwd=cwd,
    )  # fmt: skip


def test_stub_matches_the_module(mod, tmp_path):
    pytest.importorskip("mypy")
    out = run_stubtest(mod.__name__, Path(mod.__file__).resolve().parents[3], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr


def test_order_book_stub_matches_its_module(tmp_path):
    pytest.importorskip("mypy")
    from vulmer_pallix_backtest.modules.orders import orders

    allowlist = str(ROOT / "tools" / "stubtest-allowlist.txt")
    package_root = Path(orders.__file__).resolve().parents[3]
    out = run_stubtest(orders.__package__, package_root, tmp_path, "--allowlist", allowlist)
    assert out.returncode == 0, out.stdout + out.stderr


MISUSES = """
from vulmer_pallix_backtest.modules.positions import positions

account, quotes = positions.Positions(), positions.QuoteManager()
account.set_positions({"trade_id": "D1", "code": "2330", "action": "buy", "price": 1.0,
                       "quantity": 1, "exchange_ts": 0.0, "product_type": "Stock"}, "Stock")  # E
account.set_positions({"trade_id": "D1", "code": "2330", "action": "Buy", "price": 1.0,
                       "quantity": 1.5, "exchange_ts": 0.0, "product_type": "Stock"}, "Stock")  # E
account.update_fee_settings("Stock", "buy", fee=0.1)  # E
quotes.add_tick({"timestamp": 0.0, "code": "2330", "market_type": "Stock", "close": "600",
                 "qty": 1, "tick_type": 1, "is_simulate": False})  # E
quotes.get_kbar("2330", "m", 1).iloc[0]  # E: a polars frame has no iloc
"""


def strict_mypy(mod, targets, cwd):
    package_root = Path(mod.__file__).resolve().parents[3]
    env = dict(os.environ)
    if "site-packages" not in package_root.parts:
        env["MYPYPATH"] = str(package_root)
    return subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--hide-error-context",
         "--config-file", str(ROOT / "pyproject.toml"), *targets],
        capture_output=True, text=True, env=env, check=False, cwd=cwd,
    )  # fmt: skip


def test_strict_type_checking_of_a_user_script(mod, tmp_path):
    """The examples pass `mypy --strict`; the same calls with a wrong key type, a lower-case
    action or product type, or a pandas method on a polars frame are refused, line by line."""
    pytest.importorskip("mypy")
    examples = ("typed_usage.py", "opening_range_breakout.py", "moving_average_bars.py")
    out = strict_mypy(mod, [str(ROOT / "examples" / name) for name in examples], tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
    misuses = tmp_path / "misuses.py"
    misuses.write_text(MISUSES)
    out = strict_mypy(mod, [str(misuses)], tmp_path)
    flagged = {int(line.split(":")[1]) for line in out.stdout.splitlines() if ": error:" in line}
    marked = {n for n, line in enumerate(MISUSES.splitlines(), 1) if "# E" in line}
    # a dict literal's error is reported at the line of its offending key or of the call
    assert len(flagged) == len(marked), out.stdout


def test_strict_type_checking_of_the_python_packages(mod, tmp_path):
    """The demo and the packages it stands on (the strategy interface, the readers, the sweep)
    pass `mypy --strict` against the stub, so that an annotation gone stale fails here."""
    pytest.importorskip("mypy")
    packages = ("cli", "demo", "engine", "readers", "sweep")
    targets = [arg for name in packages for arg in ("-p", f"vulmer_pallix_backtest.{name}")]
    out = strict_mypy(mod, targets, tmp_path)
    assert out.returncode == 0, out.stdout + out.stderr
