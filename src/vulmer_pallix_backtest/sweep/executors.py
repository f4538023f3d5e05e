"""Where the runs of a sweep execute: a pool of local worker processes, or Ray tasks on a local
instance or a cluster. Both hand the ticks over once and yield outcomes as runs finish."""

from __future__ import annotations

import logging
import multiprocessing
import os
import tempfile
from collections.abc import Iterator, Sequence
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from typing import Any

from .worker import RunSettings, init_process, process_task, ray_task

# Waits are cut into pieces this long: Ctrl-C may reach another thread of this process, and
# the main thread only sees it when it wakes.
POLL_SECONDS = 0.25
RAY_MISSING = (
    "the --ray option needs Ray, which is not installed; install it with "
    "pip install 'vulmer_pallix_backtest[ray]' (or pip install 'ray[default]')"
)


def lost(index: int, params: dict[str, Any], error: BaseException) -> dict[str, Any]:
    """The outcome of a run whose worker went away before it answered."""
    text = f"the worker of this run failed: {type(error).__name__}: {error}"
    return {
        "run": index,
        "params": params,
        "status": "error",
        "result": None,
        "error": text,
        "seconds": 0.0,
    }


class SweepSetupError(Exception):
    """The executor cannot start; the message says why."""


def usable_cores() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover - not on Linux
        return os.cpu_count() or 1


class ProcessExecutor:
    """Worker processes started with spawn (no inherited locks or threads of this process);
    the ticks go to one uncompressed Arrow IPC file that every worker memory-maps."""

    def __init__(self, table: Any, settings: RunSettings, workers: int):
        import pyarrow as pa

        self._settings = settings
        self._folder = tempfile.TemporaryDirectory(prefix="sweep-ticks-")
        path = os.path.join(self._folder.name, "ticks.arrow")
        with pa.OSFile(path, "wb") as sink, pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)
        self._pool = ProcessPoolExecutor(
            max_workers=workers,
            mp_context=multiprocessing.get_context("spawn"),
            initializer=init_process,
            initargs=(path,),
        )
        self._pending: set[Future[dict[str, Any]]] = set()

    def run(self, jobs: Sequence[tuple[int, dict[str, Any]]]) -> Iterator[dict[str, Any]]:
        submitted = {
            self._pool.submit(process_task, self._settings, index, params): (index, params)
            for index, params in jobs
        }
        self._pending = set(submitted)
        while self._pending:
            done, self._pending = wait(self._pending, POLL_SECONDS, FIRST_COMPLETED)
            for future in done:
                try:
                    yield future.result()
                # The worker process itself died: the run is lost, the sweep goes on.
                except Exception as error:  # noqa: BLE001
                    yield lost(*submitted[future], error)

    def interrupt(self) -> None:
        for future in self._pending:
            future.cancel()
        # The running workers are stopped, not waited for: their rows would come too late.
        for process in list(getattr(self._pool, "_processes", {}).values()):
            process.terminate()

    def close(self, wait: bool = True) -> None:
        self._pool.shutdown(wait=wait, cancel_futures=True)
        self._folder.cleanup()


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
                    yield lost(*submitted[ref], error)

    def interrupt(self) -> None:
        for ref in self._pending:
            self._ray.cancel(ref, force=True)
        self._pending = []

    def close(self, wait: bool = True) -> None:
        del self._table_ref
        if self._started:
            self._ray.shutdown()
