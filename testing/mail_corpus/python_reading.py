#!/usr/bin/env python3
"""What Python's e-mail package reads from each message of a mail corpus.

For every message file in the folders given, writes `python-reading.json`
beside them: per file, the subject, the From, To and Cc mailboxes
(display name and address), and the body Python's `get_body` picks
(plain text first, then HTML) with its type and decoded text, each read
with the default (modern) policy. A field Python cannot read is null, and
its error is kept.

    python3 testing/mail_corpus/python_reading.py testing/data/python-email \
        testing/data/enmime/mail testing/data/enmime/low-quality
"""
import email
import email.policy
import json
import pathlib
import sys


def mailboxes(message, name):
    try:
        header = message[name]
    except Exception as error:  # a header the parser itself refuses
        return {"error": type(error).__name__}
    if header is None:
        return None
    try:
        return [[a.display_name, a.addr_spec] for a in header.addresses]
    except Exception as error:
        return {"error": type(error).__name__}


def reading(raw):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    out = {}
    try:
        subject = message["subject"]
        out["subject"] = None if subject is None else str(subject)
    except Exception as error:
        out["subject"] = {"error": type(error).__name__}
    for name in ("from", "to", "cc"):
        out[name] = mailboxes(message, name)
    try:
        body = message.get_body(preferencelist=("plain", "html"))
        if body is None:
            out["body"] = None
        else:
            out["body"] = {"type": body.get_content_type(), "text": body.get_content()}
    except Exception as error:
        out["body"] = {"error": type(error).__name__}
    return out


def main(folders):
    for folder in map(pathlib.Path, folders):
        files = sorted(p for p in folder.iterdir()
                       if p.is_file() and p.suffix in (".txt", ".raw", ".eml"))
        readings = {p.name: reading(p.read_bytes()) for p in files}
        target = folder / "python-reading.json"
        target.write_text(json.dumps(readings, indent=1, ensure_ascii=False, sort_keys=True) + "\n",
                          encoding="utf-8")
        print(f"{target}: {len(readings)} messages")


if __name__ == "__main__":
    main(sys.argv[1:])
