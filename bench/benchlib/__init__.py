"""The copy benchmark's parts, driven by bench/run."""
