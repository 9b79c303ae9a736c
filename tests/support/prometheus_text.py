"""A strict reader of the Prometheus text exposition format (version 0.0.4), for the tests that
scrape tradeloom-mcp's /metrics: every line must be a HELP, a TYPE or a sample of the family
they announced, with valid names, label syntax and escapes, numbers, and histograms whose
buckets are cumulative and end at le="+Inf" with the count. Any departure raises ValueError
naming the line."""

import math
import re

NAME = r"[a-zA-Z_:][a-zA-Z0-9_:]*"
LABEL = r"[a-zA-Z_][a-zA-Z0-9_]*"
TYPES = ("counter", "gauge", "histogram", "summary", "untyped")
SAMPLE = re.compile(r"(" + NAME + r")(\{(.*)\})? (\S+)( -?\d+)?$")
LABEL_PAIR = re.compile(r'(' + LABEL + r')="((?:[^"\\\n]|\\[\\"n])*)"(,|$)')


def _number(text, where):
    if text in ("+Inf", "Inf"):
        return math.inf
    if text == "-Inf":
        return -math.inf
    if text == "NaN":
        return math.nan
    if not re.fullmatch(r"-?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?", text):
        raise ValueError(f"{where}: {text!r} is not a number")
    return float(text)


def _labels(text, where):
    labels = {}
    rest = text
    while rest:
        m = LABEL_PAIR.match(rest)
        if not m:
            raise ValueError(f"{where}: bad labels {text!r}")
        name, value = m.group(1), m.group(2)
        if name in labels:
            raise ValueError(f"{where}: label {name} twice")
        labels[name] = re.sub(r"\\(.)", lambda e: "\n" if e.group(1) == "n" else e.group(1), value)
        rest = rest[m.end():]
    return labels


def parse(text):
    """Returns {family name: {"type", "help", "samples": [(sample name, labels, value)]}}."""
    if not text.endswith("\n"):
        raise ValueError("the exposition does not end with a line feed")
    families = {}
    current = None
    for n, line in enumerate(text[:-1].split("\n"), 1):
        where = f"line {n} {line!r}"
        if line.startswith("# HELP "):
            parts = line[7:].split(" ", 1)
            if not re.fullmatch(NAME, parts[0]) or parts[0] in families:
                raise ValueError(f"{where}: bad or repeated HELP")
            current = parts[0]
            families[current] = {"type": None, "help": parts[1] if len(parts) > 1 else "", "samples": []}
            continue
        if line.startswith("# TYPE "):
            parts = line[7:].split(" ")
            if len(parts) != 2 or parts[0] != current or parts[1] not in TYPES or families[current]["type"]:
                raise ValueError(f"{where}: TYPE must follow its HELP once, with a known type")
            families[current]["type"] = parts[1]
            continue
        if line.startswith("#") or not line:
            raise ValueError(f"{where}: neither HELP, TYPE nor a sample")
        m = SAMPLE.match(line)
        if not m or current is None or families[current]["type"] is None:
            raise ValueError(f"{where}: not a sample of an announced family")
        name, labels, value = m.group(1), _labels(m.group(3) or "", where), _number(m.group(4), where)
        kind = families[current]["type"]
        allowed = {current} if kind != "histogram" else {current + s for s in ("_bucket", "_sum", "_count")}
        if name not in allowed:
            raise ValueError(f"{where}: {name} is not a sample of {current} ({kind})")
        if kind == "counter" and not value >= 0:
            raise ValueError(f"{where}: a counter below zero")
        families[current]["samples"].append((name, labels, value))
    for name, f in families.items():
        if f["type"] == "histogram":
            _check_histogram(name, f["samples"])
    return families


def _check_histogram(name, samples):
    series = {}
    for sample, labels, value in samples:
        key = tuple(sorted((k, v) for k, v in labels.items() if k != "le"))
        s = series.setdefault(key, {"buckets": [], "sum": None, "count": None})
        if sample.endswith("_bucket"):
            if "le" not in labels:
                raise ValueError(f"{name}{dict(key)}: a bucket without le")
            s["buckets"].append((_number(labels["le"], name), value))
        elif sample.endswith("_sum"):
            s["sum"] = value
        else:
            s["count"] = value
    for key, s in series.items():
        bounds = [b for b, _ in s["buckets"]]
        counts = [c for _, c in s["buckets"]]
        if s["sum"] is None or s["count"] is None or not bounds or bounds[-1] != math.inf:
            raise ValueError(f"{name}{dict(key)}: needs _sum, _count and a +Inf bucket")
        if bounds != sorted(bounds) or counts != sorted(counts) or counts[-1] != s["count"]:
            raise ValueError(f"{name}{dict(key)}: buckets must rise to the count at +Inf")


def value(families, family, sample=None, **labels):
    """The value of the one sample of `family` (named `sample`, default the family's own name)
    whose labels include `labels`; None when there is none or several."""
    want = sample or family
    found = [v for n, ls, v in families.get(family, {}).get("samples", [])
             if n == want and all(ls.get(k) == str(x) for k, x in labels.items())]
    return found[0] if len(found) == 1 else None
