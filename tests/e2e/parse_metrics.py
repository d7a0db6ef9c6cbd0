"""Parses Prometheus text scrapes with prometheus_client's own parser and prints every sample.

    python3 parse_metrics.py SCRAPE...

For each file: one line per sample, `name{label="value",...} value` with the labels sorted, then a
line `---`. A file the parser rejects ends the run with status 1 and the parser's complaint.
"""

import sys

from prometheus_client.parser import text_string_to_metric_families


def main(paths):
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        try:
            families = list(text_string_to_metric_families(text))
        except Exception as e:  # the parser raises ValueError and others on bad input
            print("%s: %s" % (path, e), file=sys.stderr)
            return 1
        for family in families:
            print("# family %s %s" % (family.name, family.type))
            for s in family.samples:
                labels = ",".join('%s="%s"' % (k, v) for k, v in sorted(s.labels.items()))
                print("%s{%s} %r" % (s.name, labels, s.value))
        print("---")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
