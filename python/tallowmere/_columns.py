"""The caller's data as read-only columns, whatever holds them (a pandas or
polars frame, another frame narwhals reads, or a mapping of name to array),
the turning of a category column into the compiled module's int32 codes (the
index of each value's category in the targets, -1 for a missing value), and
values turned back into a column of the caller's library."""

from __future__ import annotations

import math
import sys
from collections.abc import Mapping
from typing import Any

import numpy as np


def _module_of(obj: Any) -> str:
    return type(obj).__module__.split(".", 1)[0]


class Table:
    """Read-only view of the data: its kind, length, column names and columns."""

    def __init__(self, data: Any):
        self.native = data
        mod = _module_of(data)
        if mod == "pandas" and hasattr(data, "columns") and hasattr(data, "index"):
            self.kind = "pandas"
            self.names = [c for c in data.columns]
            self.n = len(data.index)
        elif mod == "polars" and type(data).__name__ == "DataFrame":
            self.kind = "polars"
            self.names = list(data.columns)
            self.n = data.height
        elif mod == "polars" and type(data).__name__ == "LazyFrame":
            raise TypeError("data is a polars LazyFrame; pass data.collect()")
        elif isinstance(data, Mapping):
            self.kind = "mapping"
            self.names = list(data)
            lengths = {name: len(data[name]) for name in self.names}
            if len(set(lengths.values())) > 1:
                raise ValueError("the columns of data have different lengths: "
                                 + ", ".join(f"{k} {v}" for k, v in lengths.items()))
            self.n = next(iter(lengths.values()), 0)
        else:
            try:
                import narwhals as nw
                frame = nw.from_native(data, eager_only=True)
            except Exception:
                raise TypeError("data must be a data frame (pandas, polars, pyarrow, ...) or a mapping "
                                f"of column name to array, not {type(data).__name__}") from None
            self.kind = "narwhals"
            self.frame = frame
            self.names = list(frame.columns)
            self.n = len(frame)

    def has(self, name: Any) -> bool:
        return name in self.names

    def column(self, name: Any) -> Any:
        if self.kind == "pandas":
            return self.native[name]
        if self.kind == "polars":
            return self.native.get_column(name)
        if self.kind == "mapping":
            return self.native[name]
        return self.frame.get_column(name)

    def numbers(self, name: Any) -> np.ndarray:
        """A numeric column as float64 (missing values as NaN)."""
        return as_float_array(self.column(name))


def as_float_array(values: Any) -> np.ndarray:
    mod = _module_of(values)
    try:
        if mod == "pandas":
            return values.to_numpy(dtype=np.float64, na_value=np.nan)
        if mod == "polars":
            return values.cast(float).fill_null(float("nan")).to_numpy()
        if mod == "narwhals":
            native = values.to_native()
            if _module_of(native) == "pyarrow":
                done = arrow_numbers(native)
                if done is not None:
                    return done
            return np.asarray(values.to_numpy(), dtype=np.float64)
        return np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"expected numbers ({exc})") from None


# --- Arrow arrays to and from NumPy through their buffers. pyarrow's own
# conversions (Array.to_numpy, pyarrow.array) pass through its pandas layer and
# import pandas, a third of a second, on paths where the caller has no pandas.

_ARROW_DTYPES = {"int8": np.int8, "int16": np.int16, "int32": np.int32, "int64": np.int64,
                 "uint8": np.uint8, "uint16": np.uint16, "uint32": np.uint32, "uint64": np.uint64,
                 "float": np.float32, "double": np.float64}


def _arrow_parts(values: Any) -> "tuple[np.ndarray, np.ndarray | None] | None":
    """The values of a pyarrow Array or ChunkedArray of integers or floats as
    a read-only NumPy view, and the mask of its nulls (None without nulls);
    None for any other type."""
    dtype = _ARROW_DTYPES.get(str(values.type))
    if dtype is None:
        return None
    if hasattr(values, "combine_chunks"):
        values = values.combine_chunks()
    n, offset = len(values), values.offset
    if n == 0:
        return np.empty(0, dtype=dtype), None
    validity, data = values.buffers()[:2]
    out = np.frombuffer(data, dtype=dtype, count=offset + n)[offset:]
    if values.null_count == 0 or validity is None:
        return out, None
    bits = np.unpackbits(np.frombuffer(validity, dtype=np.uint8), count=offset + n, bitorder="little")
    return out, bits[offset:] == 0


def arrow_numbers(values: Any) -> "np.ndarray | None":
    """An Arrow column of integers or floats as float64, a null as NaN."""
    parts = _arrow_parts(values)
    if parts is None:
        return None
    out, nulls = parts
    out = out.astype(np.float64, copy=False)
    if nulls is not None:
        out = out.copy()
        out[nulls] = np.nan
    return out


def arrow_codes(indices: Any) -> np.ndarray:
    """The int32 indices of a dictionary encoding, a null as -1."""
    out, nulls = _arrow_parts(indices)
    if nulls is not None:
        out = out.copy()
        out[nulls] = -1
    return out


def arrow_array(values: np.ndarray, dtype: Any = np.float64) -> Any:
    """A NumPy vector as a pyarrow Array without nulls (NaN stays a value)."""
    import pyarrow as pa

    a = np.ascontiguousarray(values, dtype=dtype)
    kind = pa.from_numpy_dtype(a.dtype)
    return pa.Array.from_buffers(kind, a.size, [None, pa.py_buffer(a)])


# --- factorising a column: codes 0 .. u-1 into its distinct values, -1 missing


def _is_missing(v: Any) -> bool:
    if v is None:
        return True
    try:
        return bool(v != v)  # NaN
    except (TypeError, ValueError):
        return True  # pandas.NA and the like


def _factorize_objects(values: np.ndarray) -> tuple[np.ndarray, list]:
    index: dict = {}
    uniques: list = []
    codes = np.empty(values.size, dtype=np.int64)
    for i, v in enumerate(values.tolist()):
        if _is_missing(v):
            codes[i] = -1
            continue
        j = index.get(v)
        if j is None:
            j = index[v] = len(uniques)
            uniques.append(v)
        codes[i] = j
    return codes, uniques


def _factorize_numpy(values: Any) -> tuple[np.ndarray, list]:
    a = np.asarray(values)
    if a.ndim != 1:
        a = a.reshape(-1)
    kind = a.dtype.kind
    if kind in "biuUS":
        uniq, inv = np.unique(a, return_inverse=True)
        return inv.reshape(-1), uniq.tolist()
    if kind == "f":
        missing = np.isnan(a)
        uniq, inv = np.unique(a[~missing], return_inverse=True)
        codes = np.full(a.size, -1, dtype=np.int64)
        codes[~missing] = inv.reshape(-1)
        return codes, uniq.tolist()
    return _factorize_objects(a.astype(object))


def _factorize_pandas(s: Any) -> tuple[np.ndarray, list]:
    import pandas as pd

    if isinstance(s.dtype, pd.CategoricalDtype):
        cat = s.array  # the Categorical itself: its codes without a Series around them
        return cat.codes, list(cat.categories)
    codes, uniques = pd.factorize(s, use_na_sentinel=True)
    return codes, list(uniques)


def _factorize_polars(s: Any) -> tuple[np.ndarray, list]:
    import polars as pl

    if s.dtype.is_float():
        s = s.fill_nan(None)
    if isinstance(s.dtype, (pl.Categorical, pl.Enum)):
        phys = s.to_physical()
        pairs = pl.DataFrame({"v": s, "p": phys}).drop_nulls().unique()
        ids = pairs.get_column("p").to_numpy().astype(np.int64)
        top = int(ids.max()) + 1 if ids.size else 0
        # codes are the physical ids; uniques list the label of each id
        labels = [None] * top
        for v, p in zip(pairs.get_column("v").to_list(), ids.tolist()):
            labels[p] = v
        codes = phys.cast(pl.Int64).fill_null(-1).to_numpy()
        return codes, labels
    uniq = s.drop_nulls().unique()
    codes = s.replace_strict(uniq, pl.int_range(0, uniq.len(), eager=True), default=-1,
                             return_dtype=pl.Int64).to_numpy()
    return codes, uniq.to_list()


def _factorize_arrow(values: Any) -> "tuple[np.ndarray, list] | None":
    """A pyarrow Array or ChunkedArray dictionary-encoded by Arrow itself, a
    null as -1; None for the types whose missing values NumPy must find (a
    float's NaN) or that Arrow cannot encode."""
    import pyarrow as pa
    import pyarrow.compute as pc

    kind = values.type
    if pa.types.is_dictionary(kind):
        kind = kind.value_type
        values = values.cast(kind)
    if pa.types.is_floating(kind) or pa.types.is_null(kind):
        return None
    if isinstance(values, pa.ChunkedArray):
        values = values.combine_chunks() if values.num_chunks != 1 else values.chunk(0)
    try:
        encoded = pc.dictionary_encode(values)
    except (pa.ArrowNotImplementedError, pa.ArrowInvalid, pa.ArrowTypeError):
        return None
    return arrow_codes(encoded.indices), encoded.dictionary.to_pylist()


def factorize(values: Any) -> tuple[np.ndarray, list]:
    """(codes, uniques): codes[i] indexes uniques, -1 marks a missing value."""
    mod = _module_of(values)
    if mod == "pandas":
        return _factorize_pandas(values)
    if mod == "polars":
        return _factorize_polars(values)
    if mod == "narwhals":
        native = values.to_native()
        if _module_of(native) == "pyarrow":
            values, mod = native, "pyarrow"
        else:
            values = values.to_numpy()
    if mod == "pyarrow":
        done = _factorize_arrow(values)
        if done is not None:
            return done
        values = values.to_numpy(zero_copy_only=False)
    return _factorize_numpy(values)


# --- matching the values of a column to the category labels of its targets


def _plain(v: Any) -> Any:
    return v.item() if isinstance(v, np.generic) else v


def label_key(v: Any) -> Any:
    """A form under which a number and the text of that number meet: True and
    "true", 3, 3.0 and "3". A text meets a number only when it is the way
    that number is written ("3", "0.5", "true"; not "03" or " 3"); two texts
    meet only when they are the same text (see `encode`)."""
    v = _plain(v)
    if isinstance(v, bool):
        return ("bool", v)
    if isinstance(v, (int, float)) and not isinstance(v, bool):
        if isinstance(v, float) and not math.isfinite(v):
            return ("str", str(v))
        if float(v).is_integer():
            return ("int", int(v))
        return ("float", float(v))
    if isinstance(v, str):
        low = v.lower()
        if low in ("true", "false"):
            return ("bool", low == "true")
        try:
            x = float(v)
        except ValueError:
            return ("str", v)
        if not math.isfinite(x):
            return ("str", v)
        if v.lstrip("-").isdigit() and str(int(v)) == v:
            return ("int", int(v))
        if repr(x) == v:
            return ("int", int(x)) if x.is_integer() else ("float", x)
        return ("str", v)
    return ("obj", v)


class Encoded:
    """One margin's codes and counts. The codes are kept as the column gave
    them (a categorical's 1-byte codes stay 1 byte); `codes` is their int32
    form, made when first read. Codes that are the column's own (every value
    a category, none merged) may come without their counts (`counted` is
    False): `respondents` and `missing` are then counted when first read."""

    __slots__ = ("given", "_int32", "_respondents", "unknown", "_missing", "merged", "_sizes")

    def __init__(self, codes, respondents, unknown, missing, merged=()):
        self.given = codes  # integer codes into the margin's categories, -1 missing
        self._int32 = codes if codes.dtype == np.int32 else None
        self._respondents = respondents  # respondents per category (int64); None: not counted yet
        self.unknown = unknown  # [(value, respondents)] of values no category matches
        self._missing = missing  # respondents with a missing value
        self.merged = list(merged)  # [(label, values)] of categories two distinct values meet

    @classmethod
    def uncounted(cls, codes: np.ndarray, values: int, categories: int) -> "Encoded":
        """The codes of a column whose `values` distinct values are the first
        of the `categories` categories, in order (-1 missing), counted only
        when asked."""
        e = cls(codes, None, [], None)
        e._sizes = (values, categories)
        return e

    @property
    def counted(self) -> bool:
        return self._respondents is not None

    def _count(self) -> None:
        values, categories = self._sizes
        per_value = _value_counts(self.given, values)
        respondents = np.zeros(categories, dtype=np.int64)
        respondents[:values] = per_value[:-1]
        self._respondents, self._missing = respondents, per_value[-1]

    @property
    def respondents(self) -> np.ndarray:
        if self._respondents is None:
            self._count()
        return self._respondents

    @property
    def missing(self) -> int:
        if self._respondents is None:
            self._count()
        return self._missing

    @property
    def codes(self) -> np.ndarray:
        """The codes as int32, the type the compiled module reads."""
        if self._int32 is None:
            self._int32 = self.given.astype(np.int32)
        return self._int32


def _value_counts(raw: np.ndarray, u: int) -> "list[int]":
    """Respondents per value 0 .. u-1 of raw, then the missing ones (-1)."""
    if raw.dtype == np.int8 and u <= 24 and raw.size > 4096:
        each = [int(np.count_nonzero(raw == j)) for j in range(u)]  # cheaper than bincount's cast
        return each + [raw.size - sum(each)]
    if raw.dtype == np.int8:
        counts = np.bincount(raw.view(np.uint8), minlength=256).tolist()  # -1 reads as 255
        return counts[:u] + [counts[255]]
    counts = np.bincount(raw.astype(np.intp, copy=False) + 1, minlength=u + 1).tolist()
    return counts[1:] + [counts[0]]


def _code_type(categories: int) -> np.dtype:
    """The narrowest of the code types the module reads as they are (int8,
    int16, int32) that holds the codes -1 .. categories-1: the type of a
    pandas categorical's own codes for that many categories, so that remapped
    margins and categoricals of similar size share the one width the module
    needs to take them all without widening."""
    if categories <= np.iinfo(np.int8).max:
        return np.dtype(np.int8)
    if categories <= np.iinfo(np.int16).max:
        return np.dtype(np.int16)
    return np.dtype(np.int32)


# From how many rows a column whose values are the categories themselves is
# counted only when its counts are read: below it counting is cheaper than
# deciding not to.
COUNT_LATER_FROM = 65536


def encode(values: Any, labels: list) -> Encoded:
    """Codes of a category column against the target categories `labels`."""
    raw, uniques = factorize(values)
    raw = np.asarray(raw)
    exact: dict = {}
    for i, label in enumerate(labels):
        try:
            exact.setdefault(label, i)
        except TypeError:
            pass
    loose: dict = {}  # every label by its key, for values that are not text
    loose_number: dict = {}  # the labels that are not text, for values that are
    keyed = False  # the two made only when a value is not a label as it stands
    lut = np.full(len(uniques) + 1, -1, dtype=_code_type(len(labels)))  # last entry: missing
    for u, value in enumerate(uniques):
        if _is_missing(value):
            continue
        j = None
        try:
            j = exact.get(value)
        except TypeError:
            pass
        if j is None:
            if not keyed:
                for i, label in enumerate(labels):
                    key = label_key(label)
                    loose.setdefault(key, i)
                    if not isinstance(label, str):
                        loose_number.setdefault(key, i)
                keyed = True
            j = (loose_number if isinstance(value, str) else loose).get(label_key(value))
        if j is not None:
            lut[u] = j
    u = len(uniques)
    to_label = lut[:-1].tolist()
    if to_label == list(range(u)):
        codes = raw  # the values' order is the targets' (-1 stays -1)
        if raw.size > COUNT_LATER_FROM:
            return Encoded.uncounted(codes, u, len(labels))
    else:
        codes = lut[raw]
    per_value = _value_counts(raw, u)
    missing = per_value[u]
    respondents = [0] * len(labels)
    unknown = []
    met: dict = {}  # the distinct values of the data that meet each category
    for value, j, count in zip(uniques, to_label, per_value):
        if count == 0:
            continue
        if j >= 0:
            respondents[j] += count
            met.setdefault(j, []).append(_plain(value))
        elif _is_missing(value):
            missing += count
        else:
            unknown.append((_plain(value), count))
    merged = [(labels[j], vals) for j, vals in met.items() if len(vals) > 1]
    return Encoded(codes, np.array(respondents, dtype=np.int64), unknown, missing, merged)


def unknown_in_cells(table: Table, name: Any, e: Encoded, counts: np.ndarray) -> list:
    """The unlisted values of a margin with the respondents (not the cells) that hold them."""
    column = table.column(name)
    values = column.to_list() if hasattr(column, "to_list") else list(column)
    held: dict = {}
    for i in np.flatnonzero(e.codes < 0).tolist():
        v = _plain(values[i])
        if not _is_missing(v):
            held[v] = held.get(v, 0) + int(counts[i])
    return [(v, held.get(v, c)) for v, c in e.unknown]


def index_of(data: Any):
    """The pandas index of the data, when it has one."""
    if _module_of(data) == "pandas":
        return data.index
    return None


def backend_of(table: Table) -> str:
    """The library of the caller's data, for building results alike."""
    if table.kind in ("pandas", "polars"):
        return table.kind
    if table.kind == "narwhals":
        return str(table.frame.implementation).split(".")[-1].lower()
    if "pandas" in sys.modules:
        return "pandas"
    return "dict"


def as_column(table: Table, values: np.ndarray, name: str):
    """`values` as a Series of the caller's frame library (pandas, polars), else the array."""
    if table.kind == "pandas":
        import pandas as pd
        return pd.Series(values, index=table.native.index, name=name, copy=False)
    if table.kind == "polars":
        import polars as pl
        return pl.Series(name, values)
    return values


def frame_of(columns: dict, backend: str) -> Any:
    """A table in the caller's library (a dict of lists when there is none)."""
    if backend == "pandas":
        import pandas as pd
        return pd.DataFrame(columns)
    if backend == "polars":
        import polars as pl
        return pl.DataFrame(columns, strict=False)
    if backend != "dict":
        try:
            import narwhals as nw
            return nw.from_dict(columns, backend=backend).to_native()  # type: ignore[arg-type]
        except Exception:
            pass
    return columns
