"""The package's docstrings as reStructuredText, for autodoc.

The package writes a function's parameters as a block of lines, each
"name  what it is" (or "a, b and c  what they are") with its continuation
indented beneath; they become ":param name: what it is" here, so the
reference lists every parameter. An indented block elsewhere (an example)
becomes a literal block, and a bar (|x|) stays a bar."""

import inspect
import re

_TOKEN = re.compile(r"\*{0,2}([A-Za-z_]\w*)")


def parameters_of(obj):
    """The names a call takes: its parameters and, when it passes **settings
    on to the compiled module, the module's settings keys (max_deff=, ...)."""
    target = obj.__init__ if inspect.isclass(obj) else obj
    try:
        params = inspect.signature(target).parameters
    except (TypeError, ValueError):
        return set()
    names = set(params)
    if any(p.kind is inspect.Parameter.VAR_KEYWORD for p in params.values()):
        from tallowmere import _native

        names |= set(_native.SETTINGS)
    return names


def labels(lines):
    """The parameter names the field list made of `lines` documents."""
    found = set()
    for line in lines:
        if line.startswith(":param "):
            found.update(line[len(":param "):line.index(":", len(":param "))].split(","))
    return found


def _entry(line, known, continued):
    """(label, text) when `line` opens a parameter's entry, else None."""
    if not line or line[0] == " ":
        return None
    names, pos = [], 0
    while True:
        m = _TOKEN.match(line, pos)
        if not m or (not names and m.group(1) not in known):
            break
        after = line[m.end():]
        if names and names[-1][1] == " and " and m.group(1) not in known and not after.startswith("  "):
            break
        sep = next((s for s in (", ", " and ") if after.startswith(s)), None)
        names.append((m.group(1), sep))
        pos = m.end()
        if sep is None:
            break
        pos += len(sep)
    if not names:
        return None
    label_end = pos if names[-1][1] is None else pos - len(names[-1][1])
    rest = line[label_end:]
    text = rest.lstrip(" ")
    if names[-1][1] is not None:  # the label ends at a separator: "..., normalize and every other"
        text = rest.strip()
    elif not (rest.startswith("  ") or ((rest.startswith(" ") or not rest) and continued)):
        return None
    return ", ".join(n for n, _ in names), text


def to_rst(app, what, name, obj, options, lines):
    """autodoc-process-docstring: rewrites `lines` in place."""
    known = parameters_of(obj) if what in ("function", "method", "class", "exception") else set()
    # A bar is text here (|x - t|, an absolute value), never a substitution.
    lines[:] = [line.replace("|", "\\|") for line in lines]
    out, i = [], 0
    while i < len(lines):
        nxt = lines[i + 1] if i + 1 < len(lines) else ""
        continued = nxt.startswith(" ") and bool(nxt.strip())
        in_block = bool(out) and out[-1].startswith(":param")
        found = _entry(lines[i], known, continued or in_block) if known else None
        if found:
            label, first = found
            text = [first]
            i += 1
            while i < len(lines) and lines[i].startswith(" ") and lines[i].strip():
                text.append(lines[i].strip())
                i += 1
            if out and out[-1].strip() and not out[-1].startswith((":param", "   ")):
                out.append("")
            out.append(f":param {label.replace(', ', ',')}: " + " ".join(text))
            if i < len(lines) and lines[i].strip() and not _entry(lines[i], known, True):
                out.append("")
            continue
        line = lines[i]
        if (line.startswith(" ") and line.strip() and out and not out[-1].strip()
                and len(out) > 1 and out[-2].strip() and not out[-2].rstrip().endswith("::")
                and not out[-2].startswith((":param", " "))):
            out[-1:] = ["", "::", ""]
            while i < len(lines) and (lines[i].startswith(" ") or not lines[i].strip()):
                out.append(lines[i])
                i += 1
            continue
        out.append(line)
        i += 1
    lines[:] = out
