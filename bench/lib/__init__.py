"""Modules of the benchmark driver (bench/bench.py)."""
