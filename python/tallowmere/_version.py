"""The package's version: the one place it is written. pyproject.toml reads
it from here for the wheel's metadata (scikit-build-core's regex provider),
so `tallowmere.__version__` needs no look-up of the installed metadata."""

__version__ = "0.1.0"
