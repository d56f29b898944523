"""The cells openpyxl reads from a workbook, for the corpus test that holds
our reader to it: JSON {"sheets": [{"name", "cells": [[row, col, kind, text]]}]}
with rows and columns from 0, and each value in a form both sides can give:
n (a number, as Python writes it), s (text), b (TRUE or FALSE), e (an error
code), d (a date-time, to the second), t (a time of day), l (an elapsed time
in whole seconds). Empty cells and empty texts are left out. A workbook
openpyxl gives up on in full (a sheet naming a drawing part the package
lacks) is read in its read-only mode, which reads cells alone. Run with the
system's python3, which python3-openpyxl serves; the corpus test reads what
it wrote for each workbook of testing/data/documents/xlsx, kept in
testing/data/documents/xlsx-cells (`make_oracle` below)."""
import datetime
import json
import os
import sys
import warnings

import openpyxl


def canon(cell):
    v = cell.value
    if v is None or v == "":
        return None
    if isinstance(v, bool):
        return "b", "TRUE" if v else "FALSE"
    if isinstance(v, (int, float)):
        return "n", repr(v)
    if isinstance(v, datetime.datetime):
        return "d", v.strftime("%Y-%m-%dT%H:%M:%S")
    if isinstance(v, datetime.date):
        return "d", v.strftime("%Y-%m-%dT00:00:00")
    if isinstance(v, datetime.time):
        return "t", v.strftime("%H:%M:%S")
    if isinstance(v, datetime.timedelta):
        return "l", str(int(v.total_seconds() // 1))
    if cell.data_type == "e":
        return "e", str(v)
    return "s", str(v)


def read(path):
    warnings.simplefilter("ignore")
    try:
        book = openpyxl.load_workbook(path, data_only=True)
        read_only = False
    except KeyError:
        book = openpyxl.load_workbook(path, data_only=True, read_only=True)
        read_only = True
    sheets = []
    for sheet in book.worksheets:
        if read_only:
            # The read-only mode trusts the sheet's recorded dimension,
            # which producers write wrong.
            sheet.reset_dimensions()
        cells = []
        for row in sheet.iter_rows():
            for cell in row:
                # Only the empty cells of the read-only mode have no place.
                value = canon(cell)
                if value is not None:
                    cells.append([cell.row - 1, cell.column - 1, value[0], value[1]])
        sheets.append({"name": sheet.title, "cells": cells})
    return {"openpyxl": openpyxl.__version__, "read_only": read_only, "sheets": sheets}


def make_oracle(folder, out):
    """Writes <out>/<name>.json for each workbook of `folder` openpyxl opens."""
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".xlsx"):
            continue
        try:
            cells = read(os.path.join(folder, name))
        except Exception as e:  # a workbook openpyxl cannot open at all
            cells = {"openpyxl": openpyxl.__version__, "fails": type(e).__name__}
        with open(os.path.join(out, name[:-5] + ".json"), "w") as f:
            json.dump(cells, f, separators=(",", ":"))
            f.write("\n")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--oracle":
        make_oracle(sys.argv[2], sys.argv[3])
    else:
        json.dump(read(sys.argv[1]), sys.stdout)
