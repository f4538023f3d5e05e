"""Where the runs of a sweep execute: a pool of local worker processes, or Ray tasks on a local
instance or a cluster. Both hand the ticks over once and yield outcomes as runs finish."""

from __future__ import annotations

import contextlib
import logging
import multiprocessing
import os
import signal
import tempfile
from collections import deque
from collections.abc import Iterator, Sequence
from multiprocessing.connection import wait
from typing import Any

from .worker import RunSettings, process_main, ray_task, run_one

# Waits are cut into pieces this long, so that Ctrl-C is seen soon whatever the sweep waits on.
POLL_SECONDS = 0.25
# How long a worker told to stop may take before it is terminated.
STOP_SECONDS = 5.0
RAY_MISSING = (
    "the --ray option needs Ray, which is not installed; install it with "
    "pip install 'vulmer_pallix_backtest[ray]' (or pip install 'ray[default]')"
)


# What every worker needs before its first run. A worker forks from a server process that
# imported these once: the native module's start alone loads the chart and report libraries,
# about a second that each spawned worker paid again.
WORKER_PRELOAD = (
    "vulmer_pallix_backtest.sweep.worker",
    "vulmer_pallix_backtest.engine.backtest",
    "vulmer_pallix_backtest.modules.positions.positions",
)


def worker_context() -> Any:
    """The start method of the pool's workers: forked from a preloaded server where the
    platform has one (it holds no thread and no lock of this process, as a spawned worker
    does not), else spawned."""
    if "forkserver" not in multiprocessing.get_all_start_methods():
        return multiprocessing.get_context("spawn")
    context = multiprocessing.get_context("forkserver")
    # Read once, when the server starts with the first pool of this process.
    context.set_forkserver_preload(list(WORKER_PRELOAD))
    return context


def start_worker_server() -> None:
    """Starts the server the pool's workers fork from now, so that its imports (about a second)
    run while the sweep reads and hashes the ticks instead of before the first worker starts.
    Nothing where workers are spawned."""
    if worker_context().get_start_method() == "forkserver":
        from multiprocessing import forkserver

        forkserver.ensure_running()


def lost(index: int, params: dict[str, Any], error: str, details: str = "") -> dict[str, Any]:
    """The outcome of a run whose worker went away before it answered."""
    return {
        "run": index,
        "params": params,
        "status": "error",
        "result": None,
        "error": error,
        "traceback": f"{error}\n{details}" if details else f"{error}\n",
        "seconds": 0.0,
    }


def _death(exitcode: int | None) -> str:
    if exitcode is not None and exitcode < 0:
        try:
            how = f"killed by signal {signal.Signals(-exitcode).name}"
        except ValueError:
            how = f"killed by signal {-exitcode}"
    else:
        how = f"exited with status {exitcode}"
    return f"the worker process of this run died ({how}) before it answered"


class SweepSetupError(Exception):
    """The sweep cannot start; the message says why."""


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not on Linux
        return os.cpu_count() or 1


class _Worker:
    """One worker process, the sweep's end of its pipe and the run it holds, if any."""

    def __init__(self, context: Any, table_path: str) -> None:
        self.connection, theirs = context.Pipe()
        self.process = context.Process(target=process_main, args=(theirs, table_path))
        self.process.start()
        theirs.close()  # so that the worker's death reads as the end of the pipe here
        self.job: tuple[int, dict[str, Any]] | None = None

    def stop(self, wait: bool) -> None:
        if wait and self.process.is_alive():
            with contextlib.suppress(OSError):
                self.connection.send(None)
            self.process.join(STOP_SECONDS)
        if self.process.is_alive():
            self.process.terminate()
        self.process.join()
        self.connection.close()


class ProcessExecutor:
    """Worker processes forked from a preloaded server (`worker_context`: no inherited locks or
    threads of this process); the ticks go to one uncompressed Arrow IPC file that every worker
    memory-maps and reads as columns without a copy. Each worker
    holds one run at a time, so a worker that dies takes only its own run along, and a new
    worker takes its place."""

    def __init__(self, table: Any, settings: RunSettings, workers: int):
        import pyarrow as pa

        self._settings = settings
        self._count = workers
        self._context = worker_context()
        self._folder = tempfile.TemporaryDirectory(prefix="sweep-ticks-")
        self._path = os.path.join(self._folder.name, "ticks.arrow")
        with pa.OSFile(self._path, "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)
        self._workers: list[_Worker] = []

    def run(self, jobs: Sequence[tuple[int, dict[str, Any]]]) -> Iterator[dict[str, Any]]:
        waiting = deque(jobs)
        while len(self._workers) < min(self._count, len(waiting)):
            self._workers.append(_Worker(self._context, self._path))
        while True:
            for worker in self._workers:
                if worker.job is None and waiting:
                    worker.job = waiting.popleft()
                    # A worker that died while idle fails to take it; its death is read below.
                    with contextlib.suppress(OSError):
                        worker.connection.send((self._settings, *worker.job))
            busy = [worker for worker in self._workers if worker.job is not None]
            if not busy:
                return
            handles = [worker.connection for worker in busy]
            handles += [worker.process.sentinel for worker in busy]
            ready = set(wait(handles, POLL_SECONDS))
            for worker in busy:
                if worker.connection in ready or worker.process.sentinel in ready:
                    outcome = self._take(worker, more=bool(waiting))
                    if outcome is not None:
                        yield outcome

    def _take(self, worker: _Worker, more: bool) -> dict[str, Any] | None:
        """The outcome the worker sent, or that of its run if it died; a dead worker is replaced
        while runs wait."""
        assert worker.job is not None
        index, params = worker.job
        try:
            if worker.connection.poll():
                outcome: dict[str, Any] = worker.connection.recv()
                worker.job = None
                return outcome
        except (EOFError, OSError):
            pass
        worker.process.join(STOP_SECONDS)
        if worker.process.is_alive():
            return None
        outcome = lost(index, params, _death(worker.process.exitcode))
        worker.job = None
        worker.stop(wait=False)
        self._workers.remove(worker)
        if more:
            self._workers.append(_Worker(self._context, self._path))
        return outcome

    def interrupt(self) -> None:
        # The running workers are stopped, not waited for: their rows would come too late.
        for worker in self._workers:
            worker.process.terminate()

    def close(self, wait: bool = True) -> None:
        for worker in self._workers:
            worker.stop(wait)
        self._workers = []
        self._folder.cleanup()


class InProcessExecutor:
    """The runs one after another in the sweep's own process, with the class itself: for one
    worker, and for a class that no worker process could find again. A run that takes the
    process down takes the sweep along, which a pool would have survived."""

    def __init__(self, ticks: Sequence[Any], settings: RunSettings, strategy_class: type):
        self._ticks = ticks
        self._settings = settings
        self._class = strategy_class

    def run(self, jobs: Sequence[tuple[int, dict[str, Any]]]) -> Iterator[dict[str, Any]]:
        from ..engine.console import Silent, positions_module

        positions = positions_module()
        saved = positions.console
        # As in a worker: the trade lines of many runs would bury the progress bar.
        positions.console = Silent()
        try:
            for index, params in jobs:
                yield run_one(self._ticks, self._settings, index, params, self._class)
        finally:
            positions.console = saved

    def interrupt(self) -> None:
        pass  # Ctrl-C already stopped the run it fell in

    def close(self, wait: bool = True) -> None:
        pass


class RayExecutor:
    """Ray tasks: on a local instance started for the sweep (`address` None), or on the
    cluster at `address` ("auto", "ray://host:10001"). The tick table goes into the object store
    once; every task returns its outcome as plain data."""

    def __init__(self, table: Any, settings: RunSettings, workers: int, address: str | None):
        try:
            import ray
        except ImportError:
            raise SweepSetupError(RAY_MISSING) from None
        self._ray = ray
        self._started = False
        if not ray.is_initialized():
            try:
                if address is None:
                    ray.init(
                        num_cpus=workers,
                        include_dashboard=False,
                        log_to_driver=False,
                        logging_level=logging.ERROR,
                    )
                else:
                    ray.init(address=address, log_to_driver=False, logging_level=logging.ERROR)
            except (ConnectionError, RuntimeError, ValueError) as error:
                where = address or "a local instance"
                raise SweepSetupError(f"cannot start Ray on {where}: {error}") from None
            self._started = True
        self._settings = settings
        self._table_ref = ray.put(table)
        self._task = ray.remote(num_cpus=1, max_retries=0)(ray_task)
        self._pending: list[Any] = []

    def run(self, jobs: Sequence[tuple[int, dict[str, Any]]]) -> Iterator[dict[str, Any]]:
        ray = self._ray
        submitted = {
            self._task.remote([self._table_ref], self._settings, index, params): (index, params)
            for index, params in jobs
        }
        self._pending = list(submitted)
        while self._pending:
            done, self._pending = ray.wait(self._pending, num_returns=1, timeout=POLL_SECONDS)
            for ref in done:
                try:
                    yield ray.get(ref)
                # The task's worker died or was lost: the run is lost, the sweep goes on.
                except Exception as error:  # noqa: BLE001
                    lines = str(error).strip().splitlines() or [""]
                    text = f"the worker of this run failed: {type(error).__name__}: {lines[0]}"
                    yield lost(*submitted[ref], text, str(error))

    def interrupt(self) -> None:
        for ref in self._pending:
            self._ray.cancel(ref, force=True)
        self._pending = []

    def close(self, wait: bool = True) -> None:
        del self._table_ref
        if self._started:
            self._ray.shutdown()
