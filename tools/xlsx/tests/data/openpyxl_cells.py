"""The cells openpyxl reads from a workbook, for the corpus test that holds
our reader to it: JSON {"sheets": [{"name", "cells": [[row, col, kind, text]]}]}
with rows and columns from 0, and each value in a form both sides can give:
n (a number, as Python writes it), s (text), b (TRUE or FALSE), e (an error
code), d (a date-time, to the second), t (a time of day), l (an elapsed time
in whole seconds). Empty cells and empty texts are left out. Run with the
system's python3, which python3-openpyxl serves."""
import datetime
import json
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


def main(path):
    warnings.simplefilter("ignore")
    book = openpyxl.load_workbook(path, data_only=True)
    sheets = []
    for sheet in book.worksheets:
        cells = []
        for row in sheet.iter_rows():
            for cell in row:
                value = canon(cell)
                if value is not None:
                    cells.append([cell.row - 1, cell.column - 1, value[0], value[1]])
        sheets.append({"name": sheet.title, "cells": cells})
    json.dump({"sheets": sheets}, sys.stdout)


if __name__ == "__main__":
    main(sys.argv[1])
