#!/usr/bin/env python3
"""Where the demo's time goes, from the reports of bench/page_ready_vs_http.sh: for each check and
each resource the page loaded, the median over the rounds of when it started and how long it took
(ms since the page's time origin), side by side for each run kind, as a Markdown table.

  ready_table.py DIR KIND...   reads DIR/KIND-*.json (the demo's /api/report bodies)"""

import json
import statistics
import sys
from pathlib import Path


def median(values):
    return statistics.median(values) if values else None


def cell(start, length):
    if start is None:
        return "-"
    return f"{start:.0f} +{length:.0f}"


def main():
    folder = Path(sys.argv[1])
    kinds = sys.argv[2:]
    reports = {kind: [json.loads(p.read_text()) for p in sorted(folder.glob(f"{kind}-*.json"))] for kind in kinds}

    # (section, name) -> kind -> [(start, length)] over the rounds
    rows = {}

    def add(section, name, kind, start, length):
        rows.setdefault((section, name), {}).setdefault(kind, []).append((start, length))

    for kind, runs in reports.items():
        for report in runs:
            nav = report.get("navigation", {})
            if "responseEnd" in nav:
                add("page", "document (request to response end)", kind, nav["fetchStart"], nav["responseEnd"] - nav["fetchStart"])
                add("page", "DOMContentLoaded end", kind, nav["domContentLoadedEventEnd"], 0)
                add("page", "load event end", kind, nav["loadEventEnd"], 0)
            add("page", "modules started", kind, report["timings"]["modulesStarted"], 0)
            add("page", "ready (all settled)", kind, report["timings"]["allSettled"], 0)
            for name, (start, end) in report.get("spans", {}).items():
                add("check", name, kind, start, end - start)
            # A path loaded more than once (the same sound by two checks) is told apart by its turn.
            seen = {}
            for path, initiator, start, _, end, _ in report.get("resources", []):
                turn = seen.get(path, 0)
                seen[path] = turn + 1
                name = f"{path} ({initiator})" + (f" #{turn + 1}" if turn else "")
                add("resource", name, kind, start, end - start)

    print("| | " + " | ".join(f"{kind} (n={len(reports[kind])})" for kind in kinds) + " |")
    print("|---|" + "---|" * len(kinds))
    order = {"page": 0, "check": 1, "resource": 2}

    def first_start(item):
        (section, name), by_kind = item
        starts = [median([s for s, _ in values]) for values in by_kind.values()]
        return (order[section], min(starts))

    for (section, name), by_kind in sorted(rows.items(), key=first_start):
        cells = []
        for kind in kinds:
            values = by_kind.get(kind, [])
            cells.append(cell(median([s for s, _ in values]), median([l for _, l in values]) or 0))
        print(f"| {section}: {name} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
