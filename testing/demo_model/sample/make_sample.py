#!/usr/bin/env python3
"""Writes the demonstration's sample files into this folder: a letter with two
tracked changes and a comment, a workbook of invoices, the terms as a PDF
(the notes are kept as they are). Run it again after changing one; the files
it writes are kept in the repository so the demonstration needs no Python."""
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
W = 'xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"'
REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
PKG = "http://schemas.openxmlformats.org/package/2006/relationships"


def package(path, parts):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in parts:
            info = zipfile.ZipInfo(name, date_time=(2026, 12, 1, 9, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, text)


def run(text):
    return f'<w:r><w:t xml:space="preserve">{text}</w:t></w:r>'


def letter():
    who = 'w:author="Dana Moss" w:date="2026-12-10T09:00:00Z"'
    body = "".join([
        f"<w:p>{run('Dear Ms Reed,')}</w:p>",
        "<w:p>" + run("Thank you for asking us to act on the Harbour Lane extension. We will commence the work as soon as possible once we have your ")
        + f'<w:ins w:id="1" {who}><w:r><w:t xml:space="preserve">signed </w:t></w:r></w:ins>' + run("terms.") + "</w:p>",
        "<w:p>" + run("Our fees are set out in the terms. A ") + '<w:commentRangeStart w:id="0"/>' + run("deposit")
        + '<w:commentRangeEnd w:id="0"/><w:r><w:commentReference w:id="0"/></w:r>'
        + run(" is due prior to the site visit")
        + f'<w:del w:id="2" {who}><w:r><w:delText xml:space="preserve"> in full</w:delText></w:r></w:del>' + run(".") + "</w:p>",
        f"<w:p>{run('Please do not hesitate to contact me regarding anything in this letter.')}</w:p>",
        f"<w:p>{run('Kind regards,')}</w:p>",
        f"<w:p>{run('Dana Moss')}</w:p>",
    ])
    document = f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:document {W}><w:body>{body}<w:sectPr/></w:body></w:document>'
    comments = (f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<w:comments {W}>'
                '<w:comment w:id="0" w:author="Dana Moss" w:date="2026-12-10T09:05:00Z" w:initials="DM">'
                "<w:p><w:r><w:t>Is the deposit $500 or $750? Check the notes.</w:t></w:r></w:p></w:comment></w:comments>")
    package(os.path.join(HERE, "Letter to client.docx"), [
        ("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
         '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/>'
         '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>'
         '<Override PartName="/word/comments.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.comments+xml"/>'
         "</Types>"),
        ("_rels/.rels", f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="{PKG}">'
         f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="word/document.xml"/></Relationships>'),
        ("word/_rels/document.xml.rels", f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="{PKG}">'
         f'<Relationship Id="rId1" Type="{REL}/comments" Target="comments.xml"/></Relationships>'),
        ("word/document.xml", document),
        ("word/comments.xml", comments),
    ])


INVOICES = [
    ("INV-1041", "Reed Architects", "2026-09-01", "2026-10-01", 1200, "Paid"),
    ("INV-1042", "Reed Architects", "2026-10-03", "2026-11-02", 2450.5, "Overdue"),
    ("INV-1043", "Harbour Lane Trust", "2026-10-20", "2026-11-19", 980, "Overdue"),
    ("INV-1044", "Harbour Lane Trust", "2026-11-28", "2026-12-28", 1575, "Open"),
]


def cell(ref, value):
    if isinstance(value, (int, float)):
        return f'<c r="{ref}"><v>{value}</v></c>'
    return f'<c r="{ref}" t="inlineStr"><is><t>{value}</t></is></c>'


def workbook():
    rows = [("Invoice", "Client", "Issued", "Due", "Amount", "Status")] + INVOICES
    xml_rows = "".join(
        f'<row r="{i}">' + "".join(cell(f"{'ABCDEF'[j]}{i}", v) for j, v in enumerate(r)) + "</row>"
        for i, r in enumerate(rows, start=1))
    sheet = ('<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
             '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
             f"<sheetData>{xml_rows}</sheetData></worksheet>")
    package(os.path.join(HERE, "Invoices.xlsx"), [
        ("[Content_Types].xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
         '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
         '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
         '<Default Extension="xml" ContentType="application/xml"/>'
         '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
         '<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>'
         '<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/>'
         "</Types>"),
        ("_rels/.rels", f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="{PKG}">'
         f'<Relationship Id="rId1" Type="{REL}/officeDocument" Target="xl/workbook.xml"/></Relationships>'),
        ("xl/_rels/workbook.xml.rels", f'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n<Relationships xmlns="{PKG}">'
         f'<Relationship Id="rId1" Type="{REL}/worksheet" Target="worksheets/sheet1.xml"/>'
         f'<Relationship Id="rId2" Type="{REL}/styles" Target="styles.xml"/></Relationships>'),
        ("xl/workbook.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
         '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
         f'xmlns:r="{REL}"><sheets><sheet name="Invoices" sheetId="1" r:id="rId1"/></sheets></workbook>'),
        ("xl/styles.xml", '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
         '<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">'
         '<fonts count="1"><font><sz val="11"/><name val="Calibri"/></font></fonts>'
         '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>'
         '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
         '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
         '<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>'
         "</styleSheet>"),
        ("xl/worksheets/sheet1.xml", sheet),
    ])


def pdf():
    lines = ["Terms of engagement", "Fees are charged at the rates in the schedule.",
             "Invoices are due within 30 days of issue.", "A deposit is due before the site visit."]
    text = "BT /F1 12 Tf 72 720 Td 16 TL " + " ".join(f"({l}) Tj T*" for l in lines) + " ET"
    objects = [
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        f"<< /Length {len(text)} >>\nstream\n{text}\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    out = b"%PDF-1.4\n"
    offsets = []
    for i, body in enumerate(objects, start=1):
        offsets.append(len(out))
        out += f"{i} 0 obj\n{body}\nendobj\n".encode()
    xref = len(out)
    out += f"xref\n0 {len(objects) + 1}\n0000000000 65535 f \n".encode()
    out += "".join(f"{o:010d} 00000 n \n" for o in offsets).encode()
    out += f"trailer\n<< /Size {len(objects) + 1} /Root 1 0 R >>\nstartxref\n{xref}\n%%EOF\n".encode()
    with open(os.path.join(HERE, "Terms of engagement.pdf"), "wb") as f:
        f.write(out)


letter()
workbook()
pdf()
