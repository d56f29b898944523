"""Formulas with their cached results in openpyxl workbooks.

openpyxl writes a formula without a result, so a reader that does not
recalculate shows nothing. Record the result the formula computes:

    from tolvane_xlsx import formula
    formula(ws, "B5", "=SUM(B2:B4)", 1250.50)
"""
import openpyxl.cell._writer as _cell_writer
import openpyxl.worksheet._writer as _sheet_writer
from openpyxl.utils.cell import coordinate_from_string
from openpyxl.xml.functions import Element, SubElement

_cached = {}


def formula(ws, coord, text, cached):
    if not isinstance(text, str) or not text.startswith("="):
        raise ValueError("formula text must start with '='")
    ws[coord] = text
    cell = ws[coord]
    _cached[(id(ws), cell.coordinate)] = cached
    return cell


_write_cell = _cell_writer.etree_write_cell


def _write_cell_with_result(xf, worksheet, cell, styled=None):
    key = (id(worksheet), cell.coordinate)
    if cell.data_type != "f" or key not in _cached:
        return _write_cell(xf, worksheet, cell, styled)
    value, attributes = _cell_writer._set_attributes(cell, styled)
    cached = _cached[key]
    if isinstance(cached, bool):
        attributes["t"] = "b"
        shown = "1" if cached else "0"
    elif isinstance(cached, str):
        attributes["t"] = "str"
        shown = cached
    else:
        shown = repr(cached) if isinstance(cached, float) else str(cached)
    el = Element("c", attributes)
    f = SubElement(el, "f", worksheet.formula_attributes.get(cell.coordinate, {}))
    f.text = value[1:]
    v = SubElement(el, "v")
    v.text = shown
    xf.write(el)


_cell_writer.etree_write_cell = _write_cell_with_result
_cell_writer.write_cell = _write_cell_with_result
_sheet_writer.write_cell = _write_cell_with_result
