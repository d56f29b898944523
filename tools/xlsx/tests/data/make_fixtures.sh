#!/usr/bin/env bash
# Regenerates the checked-in workbooks of the reader's tests: budget.xlsx by
# headless LibreOffice from budget.fods, openpyxl_book.xlsx by Debian's
# python3-openpyxl. Run from anywhere; writes beside this script.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
profile="$(mktemp -d)"
trap 'rm -rf "$profile"' EXIT
soffice -env:UserInstallation="file://$profile" --headless --convert-to xlsx --outdir "$here" "$here/budget.fods"
/usr/bin/python3 "$here/openpyxl_book.py" "$here/openpyxl_book.xlsx"
