#!/usr/bin/env python3
"""What Python's e-mail package reads from each message of a mail corpus.

For every message file in the folders given, writes `python-reading.json`
beside them: per file, the subject, the From, To and Cc mailboxes
(display name and address), and the body Python's `get_body` picks
(plain text first, then HTML) with its type and decoded text, each read
with the default (modern) policy. A field Python cannot read is null, and
its error is kept.

It also writes `outlook-form.json`: each message as Microsoft Graph gives
it, from what Python reads (Graph's own reader is Exchange's, which this
stands in for): subject, from, toRecipients, ccRecipients and replyTo as
{emailAddress: {name, address}} (the name is the address when the header
gives none), and the body Graph keeps, the HTML when the message has an
HTML text, else the plain text.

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


def graph_recipients(message, name):
    try:
        header = message[name]
        addresses = [] if header is None else header.addresses
    except Exception:
        return []
    return [{"emailAddress": {"name": a.display_name or a.addr_spec, "address": a.addr_spec}}
            for a in addresses]


def outlook_form(raw, number):
    message = email.message_from_bytes(raw, policy=email.policy.default)
    out = {"id": f"m{number}", "conversationId": f"c{number}",
           "receivedDateTime": "2025-03-01T09:00:00Z", "hasAttachments": False,
           "isDraft": False}
    try:
        subject = message["subject"]
        if subject is not None:
            out["subject"] = str(subject)
    except Exception:
        pass
    senders = graph_recipients(message, "from")
    if senders:
        out["from"] = senders[0]
    out["toRecipients"] = graph_recipients(message, "to")
    out["ccRecipients"] = graph_recipients(message, "cc")
    out["replyTo"] = graph_recipients(message, "reply-to")
    body = {"contentType": "text", "content": ""}
    for kind in ("html", "plain"):
        try:
            part = message.get_body(preferencelist=(kind,))
            if part is not None:
                body = {"contentType": "html" if kind == "html" else "text",
                        "content": part.get_content()}
                break
        except Exception:
            continue
    out["body"] = body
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
        forms = {p.name: outlook_form(p.read_bytes(), n) for n, p in enumerate(files)}
        target = folder / "outlook-form.json"
        target.write_text(json.dumps(forms, indent=1, ensure_ascii=False, sort_keys=True) + "\n",
                          encoding="utf-8")
        print(f"{target}: {len(forms)} messages")


if __name__ == "__main__":
    main(sys.argv[1:])
