"""Quote store, simulated account and reports (the compiled `positions` extension)."""
