# Writes openpyxl_book.xlsx: what a script in the sandbox typically makes,
# formulas without stored results, dates, shared strings, a column chart
# and a bar chart.
import datetime
import sys

from openpyxl import Workbook
from openpyxl.chart import BarChart, Reference

book = Workbook()
sheet = book.active
sheet.title = "Sales"
sheet.append(["Region", "Q1", "Q2", "Since"])
sheet.append(["North", 10, 12.5, datetime.date(2024, 1, 1)])
sheet.append(["South", 7, 3, datetime.datetime(2024, 1, 1, 12, 0)])
sheet["A4"] = "Total"
sheet["B4"] = "=SUM(B2:B3)"
sheet["C4"] = "=IFERROR(VLOOKUP(\"South\",A2:C3,3,FALSE),0)"
chart = BarChart()
chart.add_data(Reference(sheet, min_col=2, min_row=1, max_row=3), titles_from_data=True)
chart.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=3))
sheet.add_chart(chart, "F2")
across = BarChart()
across.type = "bar"
across.add_data(Reference(sheet, min_col=3, min_row=1, max_row=3), titles_from_data=True)
across.set_categories(Reference(sheet, min_col=1, min_row=2, max_row=3))
sheet.add_chart(across, "F20")
book.create_sheet("Empty")
book.save(sys.argv[1] if len(sys.argv) > 1 else "openpyxl_book.xlsx")
