"""Peak memory of whole runs: what a million ticks cost over a small run, each in a fresh process.

    PYTHONPATH=src python benchmarks/run_memory.py [--ticks 1000000] [--small 5000] [--json FILE]

The moving-average bar strategy of `bench_bars.py` (`OnBar`) over MXF ticks of `workloads`,
saved once as a Parquet file in our layout. Two measurements per size, each a process of its own
so that no run inherits another's heap:

- `Backtest.run`: the file read with `read_inputs`, then one run without journal or reports;
- the command line: `run bench_bars:OnBar FILE` with the journal and the reports;
- a run without callbacks whose quote store takes no tick (`add_tick` a no-op): what a run
  costs beside the store's record of every tick;
- the quote store alone: the read ticks through `add_tick` and one query, the share of a run
  that the store's own record of every tick takes;
- the ticks alone: read and walked, every dict made once and dropped.

A row's figure is the process's peak resident memory (the kernel's high-water mark of the
child, from `wait4`); what a million ticks cost is the large run's peak less the small run's,
which holds the interpreter, the libraries and the module alike.
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(os.path.dirname(HERE), "src")

# The child of a `Backtest.run` row: reads the file, runs, prints the tick count.
RUN_CHILD = """
import os, sys, time
os.environ["TZ"] = "Asia/Taipei"
time.tzset()
from bench_bars import CODE, OnBar
from vulmer_pallix_backtest.engine import Backtest
from vulmer_pallix_backtest.engine.console import Silent, positions_module
from vulmer_pallix_backtest.readers import read_inputs
positions_module().console = Silent()
ticks = read_inputs([sys.argv[1]])
result = Backtest(OnBar, ticks, products={CODE: "Future"}).run()
print(result.ticks, len(result.trades))
"""

# What is not the quote store's: a run without callbacks whose store takes no tick (its intake
# a no-op), so that what remains is the ticks, the loop, the account and the broker.
BARE_CHILD = """
import os, sys, time
os.environ["TZ"] = "Asia/Taipei"
time.tzset()
from bench_bars import CODE, NoCallbacks
from vulmer_pallix_backtest.engine import Backtest
from vulmer_pallix_backtest.engine.console import Silent, positions_module
from vulmer_pallix_backtest.readers import read_inputs
positions = positions_module()
positions.console = Silent()
positions.QuoteManager.add_tick = lambda self, tick: None
ticks = read_inputs([sys.argv[1]])
result = Backtest(NoCallbacks, ticks, products={CODE: "Future"}).run()
print(result.ticks)
"""

# The quote store's share of a run: the same ticks through `add_tick` alone, then one query
# that moves them into its history, as the run's first bar query does.
STORE_CHILD = """
import os, sys, time
os.environ["TZ"] = "Asia/Taipei"
time.tzset()
from vulmer_pallix_backtest.engine.console import Silent, positions_module
from vulmer_pallix_backtest.readers import read_inputs
positions = positions_module()
positions.console = Silent()
ticks = read_inputs([sys.argv[1]])
quotes = positions.QuoteManager()
for tick in ticks:
    quotes.add_tick(tick)
quotes.get_kbar("MXF", "m", 1)
print(len(ticks))
"""

# The ticks' own share: read as columns and every dict made once, as a run walks them.
TICKS_CHILD = """
import sys
from vulmer_pallix_backtest.readers import read_inputs
ticks = read_inputs([sys.argv[1]])
print(sum(1 for tick in ticks))
"""


def _env() -> dict[str, str]:
    env = dict(os.environ, TZ="Asia/Taipei")
    env["PYTHONPATH"] = os.pathsep.join([SRC, HERE, env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return env


def peak_of(command: list[str]) -> tuple[int, float, str]:
    """The child's peak resident memory in KiB, its wall time and its standard output."""
    started = time.perf_counter()
    child = subprocess.Popen(
        command, env=_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True
    )
    # Read before waiting, so that a full pipe cannot stall the child.
    out, err = child.stdout.read(), child.stderr.read()  # type: ignore[union-attr]
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise SystemExit(f"{' '.join(command)} failed ({child.returncode}):\n{err}")
    return usage.ru_maxrss, time.perf_counter() - started, out


# Makes the tick file. In a process of its own: the table library sets its allocator's settings
# in the environment when it loads, and measured children that inherited them would not be the
# fresh processes that a command started from a shell is.
MAKE_CHILD = """
import sys
import workloads
from vulmer_pallix_backtest.readers import save_ticks
save_ticks(workloads.mxf_ticks(int(sys.argv[1])), sys.argv[2])
"""


def save_ticks(count: int, folder: str) -> str:
    path = os.path.join(folder, f"mxf-{count}.parquet")
    peak_of([sys.executable, "-c", MAKE_CHILD, str(count), path])
    return path


def measure(path: str, folder: str) -> dict[str, dict[str, float]]:
    run_kib, run_s, _ = peak_of([sys.executable, "-c", RUN_CHILD, path])
    out = os.path.join(folder, "out-" + os.path.basename(path))
    cli = [sys.executable, "-m", "vulmer_pallix_backtest", "run", "bench_bars:OnBar", path]
    cli_kib, cli_s, _ = peak_of([*cli, "--quiet", "--codes", "MXF", "--out", out])
    bare_kib, bare_s, _ = peak_of([sys.executable, "-c", BARE_CHILD, path])
    store_kib, store_s, _ = peak_of([sys.executable, "-c", STORE_CHILD, path])
    ticks_kib, ticks_s, _ = peak_of([sys.executable, "-c", TICKS_CHILD, path])
    return {
        "run": {"peak_mib": run_kib / 1024, "seconds": run_s},
        "bare": {"peak_mib": bare_kib / 1024, "seconds": bare_s},
        "store": {"peak_mib": store_kib / 1024, "seconds": store_s},
        "ticks": {"peak_mib": ticks_kib / 1024, "seconds": ticks_s},
        "cli": {"peak_mib": cli_kib / 1024, "seconds": cli_s},
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--ticks", type=int, default=1_000_000)
    parser.add_argument("--small", type=int, default=5_000)
    parser.add_argument("--json", metavar="FILE")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="run-memory-") as folder:
        sizes = (args.small, args.ticks)
        figures = {size: measure(save_ticks(size, folder), folder) for size in sizes}
    print(f"| row | {args.small:,} ticks | {args.ticks:,} ticks | difference |\n|---|---|---|---|")
    rows = (
        ("run", "Backtest.run, no reports"),
        ("cli", "command line run, reports"),
        ("bare", "a run without callbacks, the store taking no tick"),
        ("store", "the quote store alone (add_tick of every tick, one query)"),
        ("ticks", "the ticks alone (read, every dict made once)"),
    )
    for row, label in rows:
        small, large = figures[args.small][row], figures[args.ticks][row]
        print(
            f"| {label} | {small['peak_mib']:,.0f} MiB ({small['seconds']:.1f} s) | "
            f"{large['peak_mib']:,.0f} MiB ({large['seconds']:.1f} s) | "
            f"+{large['peak_mib'] - small['peak_mib']:,.0f} MiB |"
        )
    if args.json:
        with open(args.json, "w") as file:
            json.dump({str(size): rows for size, rows in figures.items()}, file, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
