"""Runs the thread-stress workloads of tests/test_thread_stress.py many times, each in a fresh
process, and counts how the runs ended: a release build should show no crash in 20 runs."""

from __future__ import annotations

import argparse
import signal
import subprocess
import sys
from collections import Counter
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
import test_thread_stress as stress


def ending(name: str, threads: int) -> str:
    """How one run ended: "clean", "failed checks" (a Python error or a wrong result), or how it
    crashed."""
    try:
        code = stress.run_child(name, threads).returncode
    except subprocess.TimeoutExpired:
        return "hung"
    if code == 0:
        return "clean"
    if code == 1:
        return "failed checks"
    return signal.Signals(-code).name if code < 0 else f"exit status {code}"


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeat", type=int, default=20, help="runs of each workload (20)")
    parser.add_argument(
        "--workload",
        action="append",
        choices=sorted(stress.WORKLOADS),
        help="only this workload (may be given more than once)",
    )
    parser.add_argument("--jobs", type=int, default=1, help="runs at the same time (1)")
    args = parser.parse_args(argv)
    cases = [case for case in stress.CASES if not args.workload or case[0] in args.workload]
    bad = 0
    with ThreadPoolExecutor(args.jobs) as pool:
        for name, threads in cases:
            endings = Counter(pool.map(ending, [name] * args.repeat, [threads] * args.repeat))
            crashed = args.repeat - endings["clean"] - endings["failed checks"]
            bad += args.repeat - endings["clean"]
            kinds = ", ".join(f"{kind} {n}" for kind, n in endings.most_common())
            print(f"{name}, {threads} threads: {crashed} of {args.repeat} crashed ({kinds})")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
