#!/usr/bin/env python3
"""Writes the test messages of this folder with Python's own e-mail encoders
(email.mime, email.header, email.utils), so their bodies and headers are
encoded as a widely used mail library encodes them, not as our code would.
Run it from this folder; the .eml files it writes are kept in the
repository, so the tests never need Python."""

from email import base64mime, encoders
from email.header import Header
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.nonmultipart import MIMENonMultipart
from email.mime.text import MIMEText
from email.utils import formataddr
import email

TEXTS = [
    # file, charset, subject, body
    ("latin1", "iso-8859-1", "Café crème", "Café crème, s'il vous plaît.\n"),
    ("cp1252", "windows-1252", "“Quoted” — €5", "“Smart quotes” cost €5 — it’s fine.\n"),
    ("koi8r", "koi8-r", "Привет", "Привет, мир!\n"),
    ("iso2022jp", "iso-2022-jp", "会議のお知らせ", "明日の会議は十時からです。\n"),
    ("utf7", "utf-7", "Grüße", "Grüße aus Köln + 你好\n"),
]


def write(name, message):
    with open(name + ".eml", "wb") as out:
        out.write(message.as_bytes())


for name, charset, subject, body in TEXTS:
    message = MIMEText(body, "plain", charset)
    message["From"] = formataddr(("Müller, Jörg", "joerg@example.de"), "iso-8859-1")
    message["To"] = "ann@example.com"
    message["Subject"] = Header(subject, charset)
    message["Date"] = "Mon, 3 Mar 2025 09:05:00 +0100"
    write(name, message)

# Python writes Shift_JIS text out as ISO-2022-JP; this one keeps the
# Shift_JIS bytes, in base64, as Windows mail programs send them.
sjis = MIMENonMultipart("text", "plain", charset="shift_jis")
sjis.set_payload("こんにちは、世界。\n".encode("shift_jis"))
encoders.encode_base64(sjis)
sjis["From"] = formataddr(("Müller, Jörg", "joerg@example.de"), "iso-8859-1")
sjis["To"] = "ann@example.com"
sjis["Subject"] = base64mime.header_encode("こんにちは".encode("shift_jis"), "shift_jis")
sjis["Date"] = "Mon, 3 Mar 2025 09:05:00 +0100"
write("shiftjis", sjis)

# A charset no converter knows.
unknown = email.message_from_bytes(
    b"From: a@example.com\nTo: ann@example.com\nSubject: =?x-klingon?q?Qapla=27?=\n"
    b"MIME-Version: 1.0\nContent-Type: text/plain; charset=\"x-klingon\"\n"
    b"Content-Transfer-Encoding: 8bit\n\nQapla\xe9 caf\xc3\xa9\n"
)
write("unknown", unknown)

# An HTML-only message that carries another message as an attachment (the
# attached one is the Groupwise message of the Python corpus, msg_46).
with open("../../../../testing/data/python-email/msg_46.txt", "rb") as f:
    attached = email.message_from_bytes(f.read()).get_payload(0)
outer = MIMEMultipart("mixed")
outer["From"] = "Eve <eve@example.net>"
outer["To"] = "ann@example.com"
outer["Subject"] = "Fwd: GroupwiseForwardingTest"
outer.attach(MIMEText("<p>See the attached message.</p>", "html", "utf-8"))
outer.attach(MIMEMessage(attached))
write("forwarded", outer)
