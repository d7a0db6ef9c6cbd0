"""Checks that the monitoring shipped with the server asks only for what the server exports.

    python3 check_queries.py --scrape SCRAPE [--dashboard JSON]... [--rules YAML]... [--series YAML]...

SCRAPE is a /metrics answer of a running server, read with prometheus_client's parser. Every
PromQL query of a Grafana dashboard (panel targets, variable queries) and of a Prometheus rule
file, and every input series of a `promtool test rules` file, is taken apart into its selectors;
each selector must name a metric the scrape holds and only label values it shows (`instance` and
`job` are Prometheus's own, as is the series `up`). A dashboard must also load as JSON and be one
Grafana imports: a title, a uid, a data-source variable, panels on the 24-column grid, each with
its queries. Prints each problem and exits 1 if there is one.
"""

import argparse
import json
import re
import sys

import yaml
from prometheus_client.parser import text_string_to_metric_families

# Labels Prometheus adds to every scraped series, and the series it makes for each target.
SCRAPE_LABELS = {"instance", "job"}
PROMETHEUS_SERIES = {"up": {}}

KEYWORDS = {"by", "without", "on", "ignoring", "group_left", "group_right", "bool", "and", "or",
            "unless", "offset", "inf", "nan"}
IDENT = r"[A-Za-z_:][\w:]*"
MATCHER = re.compile(r'([A-Za-z_]\w*)\s*(=~|!~|!=|=)\s*"((?:[^"\\]|\\.)*)"')
PLAIN_ALTERNATIVES = re.compile(r"^[\w.+-]+(\|[\w.+-]+)*$")
PANEL_TYPES = {"timeseries", "stat", "gauge", "table", "bargauge", "text", "row"}


def exported(scrape_text):
    """Sample name -> {label: set of values} of every sample the scrape could hold."""
    names = dict(PROMETHEUS_SERIES)
    suffixes = {"counter": ["_total"], "histogram": ["_bucket", "_sum", "_count"]}
    for family in text_string_to_metric_families(scrape_text):
        # A family without samples yet (a gauge set later) still names its series.
        for suffix in suffixes.get(family.type, [""]):
            names.setdefault(family.name + suffix, {})
        for s in family.samples:
            labels = names.setdefault(s.name, {})
            for k, v in s.labels.items():
                labels.setdefault(k, set()).add(v)
    return names


def selectors(expr):
    """(metric name or None, [(label, op, value)]) of every vector selector in a PromQL query."""
    out = []
    s = re.sub(r"\[[^\]]*\]", " ", expr)  # ranges and subqueries

    def take(m):
        out.append((m.group(1), MATCHER.findall(m.group(2))))
        return " "

    s = re.sub(r"(%s)?\s*\{([^}]*)\}" % IDENT, take, s)
    s = re.sub(r"\b(by|without|on|ignoring|group_left|group_right)\s*\([^)]*\)", " ", s)
    s = re.sub(r'"(?:[^"\\]|\\.)*"', " ", s)
    s = re.sub(r"\boffset\s+\w+", " ", s)
    for m in re.finditer(r"(?<![\w.$])(%s)(\s*\()?" % IDENT, s):
        if m.group(2) is None and m.group(1) not in KEYWORDS:
            out.append((m.group(1), []))
    return out


def check_selector(names, where, name, matchers, problems):
    if name is None:
        problems.append("%s: a selector without a metric name" % where)
        return
    if name not in names:
        problems.append("%s: %s is not a metric the server exports" % (where, name))
        return
    labels = names[name]
    for label, op, value in matchers:
        if label in SCRAPE_LABELS or label == "le":
            continue
        if label not in labels:
            if labels or name in PROMETHEUS_SERIES:
                problems.append("%s: %s has no label %s" % (where, name, label))
            continue
        if "$" in value or op in ("!=", "!~"):
            continue  # a dashboard variable, or a negative match: the label is enough
        if op == "=~" and not PLAIN_ALTERNATIVES.match(value):
            continue  # a real regular expression
        for v in value.split("|") if op == "=~" else [value]:
            if v not in labels[label]:
                problems.append('%s: %s{%s="%s"} is never exported (%s takes %s)' %
                                (where, name, label, v, label, ", ".join(sorted(labels[label]))))


def check_query(names, where, expr, problems):
    found = selectors(expr)
    if not found:
        problems.append("%s: no metric in %r" % (where, expr))
    for name, matchers in found:
        check_selector(names, where, name, matchers, problems)
    return len(found)


def check_dashboard(path, names, problems):
    with open(path, encoding="utf-8") as f:
        dash = json.load(f)
    for key in ("title", "uid"):
        if not isinstance(dash.get(key), str) or not dash[key]:
            problems.append("%s: no %s" % (path, key))
    if not isinstance(dash.get("schemaVersion"), int):
        problems.append("%s: no schemaVersion" % path)
    variables = dash.get("templating", {}).get("list", [])
    if not any(v.get("type") == "datasource" and v.get("query") == "prometheus" and
               v.get("name") == "datasource" for v in variables):
        problems.append("%s: no Prometheus data-source variable named datasource" % path)
    queries = 0
    for v in variables:
        if v.get("type") != "query":
            continue
        query = v.get("query")
        query = query.get("query", "") if isinstance(query, dict) else query or ""
        where = "%s: variable %s" % (path, v.get("name"))
        m = re.fullmatch(r"label_values\((%s),\s*(\w+)\)" % IDENT, query.strip())
        if m:
            check_selector(names, where, m.group(1), [(m.group(2), "!=", "")], problems)
            queries += 1
        else:
            queries += check_query(names, where, query, problems)
    panels = dash.get("panels") or []
    if not panels:
        problems.append("%s: no panels" % path)
    ids = set()
    cells = {}
    for p in panels:
        where = "%s: panel %r" % (path, p.get("title"))
        if not p.get("title") or p.get("type") not in PANEL_TYPES:
            problems.append("%s: no title, or a type Grafana does not have: %r" %
                            (where, p.get("type")))
        if p.get("id") in ids:
            problems.append("%s: id %r used twice" % (where, p.get("id")))
        ids.add(p.get("id"))
        g = p.get("gridPos", {})
        if not all(isinstance(g.get(k), int) for k in "xywh") or g["x"] < 0 or g["y"] < 0 or \
                g["w"] < 1 or g["h"] < 1 or g["x"] + g["w"] > 24:
            problems.append("%s: gridPos %r is not on the 24-column grid" % (where, g))
            continue
        for x in range(g["x"], g["x"] + g["w"]):
            for y in range(g["y"], g["y"] + g["h"]):
                if (x, y) in cells:
                    problems.append("%s: overlaps panel %r" % (where, cells[(x, y)]))
                    break
                cells[(x, y)] = p.get("title")
            else:
                continue
            break
        if p.get("type") in ("text", "row"):
            continue
        if p.get("datasource", {}).get("uid") != "${datasource}":
            problems.append("%s: its data source is not the dashboard's variable" % where)
        targets = p.get("targets") or []
        if not targets:
            problems.append("%s: no queries" % where)
        refs = [t.get("refId") for t in targets]
        if len(set(refs)) != len(refs) or None in refs:
            problems.append("%s: refIds missing or repeated: %r" % (where, refs))
        for t in targets:
            queries += check_query(names, "%s %s" % (where, t.get("refId")), t.get("expr", ""),
                                   problems)
    return queries


def check_rules(path, names, problems):
    with open(path, encoding="utf-8") as f:
        rules = yaml.safe_load(f)
    n = 0
    for group in rules.get("groups", []):
        for rule in group.get("rules", []):
            name = rule.get("alert") or rule.get("record")
            n += check_query(names, "%s: %s" % (path, name), rule.get("expr", ""), problems)
    if n == 0:
        problems.append("%s: no rules" % path)
    return n


def check_series(path, names, problems):
    with open(path, encoding="utf-8") as f:
        tests = yaml.safe_load(f)
    n = 0
    for test in tests.get("tests", []):
        for series in test.get("input_series", []):
            where = "%s: %s" % (path, test.get("name"))
            m = re.fullmatch(r"\s*(%s)\s*(?:\{(.*)\})?\s*" % IDENT, series["series"])
            if not m:
                problems.append("%s: cannot read the series %r" % (where, series["series"]))
                continue
            check_selector(names, where, m.group(1), MATCHER.findall(m.group(2) or ""), problems)
            n += 1
    return n


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--scrape", required=True)
    ap.add_argument("--dashboard", action="append", default=[])
    ap.add_argument("--rules", action="append", default=[])
    ap.add_argument("--series", action="append", default=[])
    args = ap.parse_args(argv)
    with open(args.scrape, encoding="utf-8") as f:
        names = exported(f.read())
    problems = []
    counts = {}
    for kind, check in (("dashboard", check_dashboard), ("rules", check_rules),
                        ("series", check_series)):
        for path in getattr(args, kind):
            try:
                counts[path] = check(path, names, problems)
            except (OSError, ValueError, yaml.YAMLError, AttributeError, KeyError) as e:
                problems.append("%s: does not load: %s" % (path, e))
    for p in problems:
        print(p)
    for path, n in counts.items():
        print("%s: %d selectors checked" % (path, n))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
