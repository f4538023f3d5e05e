"""`python -m vulmer_pallix_backtest`: hands the command line over to `cli`."""

import os
import sys

# The backtest queries small tables one at a time, where a table thread per core costs more in
# hand-overs than it gains (twice the run time on 16 cores). Set before the table package loads.
os.environ.setdefault("POLARS_MAX_THREADS", "2")

from .cli import main

if __name__ == "__main__":
    sys.exit(main())
