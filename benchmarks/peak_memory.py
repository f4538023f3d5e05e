"""Peak memory of holding a tick history, measured in a process of its own.

    python benchmarks/peak_memory.py --impl ours --size full --reference DIR

Makes the intake workload's ticks, then feeds them all through add_tick and asks one
one-minute query per code, which moves them into the history. Prints one JSON object: the
resident memory that intake and query added on top of the inputs, at its peak and afterwards.
"""

import argparse
import gc
import json
import os
import resource
import time

import workloads  # beside this script, which puts its folder first on sys.path

os.environ["TZ"] = "Asia/Taipei"
time.tzset()


def status_kib(field):
    """A "VmRSS"/"VmHWM" figure of /proc/self/status in KiB, or None off Linux."""
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def reset_peak():
    """Restart the kernel's peak-RSS count from the current RSS; False where it cannot."""
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--impl", choices=("baseline", "ours"), required=True)
    parser.add_argument("--size", choices=tuple(workloads.SIZES), default="full")
    parser.add_argument("--reference", default=str(workloads.default_reference()))
    parser.add_argument("--ours", default=workloads.OURS_MODULE)
    args = parser.parse_args(argv)

    gen = workloads.load_generators(args.reference)
    ref, ours = workloads.load_impls(args.reference, args.ours)
    impl = ours if args.impl == "ours" else ref
    cfg = workloads.SIZES[args.size]["intake"]
    ticks = gen.make_ticks(cfg)
    codes = sorted({tick["code"] for tick in ticks})

    # First uses of the table library allocate its pools; they are not the history's.
    warm = impl.mod.QuoteManager()
    for tick in ticks[:1000]:
        warm.add_tick(tick)
    for code in codes:
        warm.get_kbar(code, "m", 1)
    del warm

    gc.collect()
    before = status_kib("VmRSS")
    exact = before is not None and reset_peak()
    if not exact:
        # getrusage's peak may still hold the generators' own peak: the growth is a lower bound.
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss

    qm = impl.mod.QuoteManager()
    for tick in ticks:
        qm.add_tick(tick)
    for code in codes:
        qm.get_kbar(code, "m", 1)
    gc.collect()

    held = status_kib("VmRSS")
    peak = status_kib("VmHWM") if exact else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    stored = sum(len(qm.ticks[code]["old_ticks"]) for code in codes)
    print(
        json.dumps(
            {
                "impl": args.impl,
                "ticks": len(ticks),
                "stored": stored,
                "peak_kib": peak - before,
                "held_kib": None if held is None or not exact else held - before,
                "exact": exact,
            }
        )
    )


if __name__ == "__main__":
    main()
