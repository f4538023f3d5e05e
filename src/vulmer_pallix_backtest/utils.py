"""Console output and file-system helpers shared by the backtest package."""

import os

from rich.console import Console

# Renders the bracketed style markup ("[bold green]...[/bold green]") of the package's messages.
console = Console()


def make_dir(path: str) -> None:
    """Make sure the directory `path` exists, its missing parents included."""
    os.makedirs(path, exist_ok=True)
