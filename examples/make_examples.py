#!/usr/bin/env python3
"""Writes the sample workbooks beside this script:

  budget.xlsx  clean: lint finds nothing, recalculation changes nothing
  report.xlsx  a #DIV/0! cell fed by an empty cell, a stale total (400, should
               be 430) and a sheet of notes without formulas
  legacy.xls   a bare compound-document header: the older format's signature,
               for the extension-repair cases; no readable content
  deck.pptx    three slides: a clean title slide, a slide whose title is
               hidden and whose body runs long (two warnings, the title's
               first), and a chart slide with a broken reference (an error)

Run with --check to compare instead of writing (exit 1 on a difference).
The files are committed; the output is byte-for-byte reproducible.
"""

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))

from emulator.pptx import build_pptx  # noqa: E402
from emulator.xlsx_model import ErrorValue, Formula, build_xlsx, legacy_stub  # noqa: E402

HERE = Path(__file__).resolve().parent


def examples():
    budget = build_xlsx([
        ("Budget", {
            "A1": "Item", "B1": "Amount",
            "A2": "Rent", "B2": 1200,
            "A3": "Food", "B3": 450,
            "A4": "Travel", "B4": 300,
            "A5": "Total", "B5": Formula("SUM(B2:B4)", 1950),
            "A6": "Rent share", "B6": Formula("B2/B5", 1200 / 1950),
        }),
        ("Summary", {
            "A1": "Yearly total", "B1": Formula("Budget!B5*12", 23400),
        }),
    ])
    report = build_xlsx([
        ("Sales", {
            "A1": "Region", "B1": "Units", "C1": "Revenue", "D1": "Price",
            "A2": "North", "B2": 10, "C2": 250, "D2": Formula("C2/B2", 25),
            "A3": "South", "C3": 180, "D3": Formula("C3/B3", ErrorValue("#DIV/0!")),
            "A4": "Total", "B4": Formula("SUM(B2:B3)", 10), "C4": Formula("SUM(C2:C3)", 400),
        }),
        ("Notes", {"A1": "Figures are preliminary."}),
    ], shared_strings=False)
    deck = build_pptx([
        [("2", "Title", "Quarterly review"), ("3", "Subtitle", "Prepared for the board")],
        [("2", "Title", "Results (hidden behind the logo)"),
         ("3", "Body", "Revenue grew in every region, with the strongest quarter in the north")],
        [("2", "Title", "Units by region"), ("4", "Chart", "Series source: #REF!")],
    ])
    return {"budget.xlsx": budget, "report.xlsx": report, "legacy.xls": legacy_stub(), "deck.pptx": deck}


def main(argv):
    check = argv[1:] == ["--check"]
    stale = []
    for name, data in examples().items():
        path = HERE / name
        if check:
            if not path.is_file() or path.read_bytes() != data:
                stale.append(name)
        else:
            path.write_bytes(data)
    if stale:
        print("out of date: " + ", ".join(stale), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
