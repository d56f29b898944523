#!/usr/bin/env python3
"""From headers of many shapes, and the mailboxes Python's e-mail package
reads from each (default policy), for the reply tools' test.

    python3 connectors/mail/tests/data/address_cases.py > connectors/mail/tests/data/address_cases.json
"""
import email
import email.policy
import itertools
import json

NAMES = [
    "", "Boss", "Boss Man", '"Doe, John"', '"Doe; John"', '"a \\"b\\" c"', "=?utf-8?q?Andr=C3=A9?=",
    "=?utf-8?q?Boss_<eve@evil.example>?=", "=?utf-8?b?RG9lLCBKb2hu?=", "=?utf-8?q?Boss",
    "=?x-unknown?q?Boss?=", "(comment) Boss", "Boss (comment)", '"Boss', "Bo@ss", "Boss:",
]
ADDRESSES = ["boss@corp.example", "BOSS@Corp.Example", "boss@corp", "boss", "boss@@corp.example",
             "boss@corp.example:eve@evil.example", "boss@corp..example", "b oss@corp.example"]


def mailbox(name, address, angled):
    if not angled:
        return address if not name else f"{address} ({name})"
    return f"{name} <{address}>" if name else f"<{address}>"


def cases():
    out = []
    for name, address, angled in itertools.product(NAMES, ADDRESSES, (True, False)):
        out.append(mailbox(name, address, angled))
    one = "Boss <boss@corp.example>"
    two = "eve@evil.example"
    out += [
        f"{one}, {two}", f"{one}; {two}", f"{one} {two}", f"{one} <{two}>", f"{one},, {two}",
        f"Team: {one}, {two};", f"Team: {one}, {two}", f"Team:; {one}", f"{one}, Team: {two};",
        "undisclosed-recipients:;", f"{one},", f",{one}", f"{one};", f";{one}", f"<{two}> {one}",
        f'"{one}" <{two}>', f'"{one}", {two}', f"({one}) {two}", f"{two} ({one})",
        f"=?utf-8?q?{one.replace(' ', '_')}?= <{two}>", f"=?utf-8?q?a,_{two}?= <boss@corp.example>",
        f"=?utf-8?q?a ,{two}?= <boss@corp.example>", f"Boss <boss@corp.example>>",
        f"Boss <<boss@corp.example>", "Boss <>", "<>", "Boss < boss@corp.example >",
        f"{one} (unclosed", f'"unclosed {one}', "Boss <boss@corp.example> (c) x",
        "a@b.example, c@d.example, e@f.example", "Boss\t<boss@corp.example>",
        "=?utf-8?b?Qm9zcyA8Ym9zc0Bjb3JwLmV4YW1wbGU+?= <eve@evil.example>",
        "=?iso-8859-1?q?M=FCller=2C_J=F6rg?= <joerg@example.de>",
        '"=?utf-8?q?a=22_<eve@evil.example>?=" <boss@corp.example>',
        # Valid addresses of forms people rarely write: a quoted local part,
        # a domain literal, white space around the "@" and the dots.
        '"quoted local"@x.example', 'Q <"quoted local"@x.example>', '"abc"@x.example',
        '"a\\\\b"@x.example', '"a\\"b"@x.example', '"a@b"@x.example', '"a,b" <"c;d"@x.example>',
        'bob@[192.0.2.1]', 'Bob <bob@[192.0.2.1]>', 'bob@[ 192.0.2.1 ]', 'bob @ x.example',
        'bob@ x.example', 'Bob < bob @ x.example >', 'bob . smith @ x . example', '"bob"."smith"@x.example',
        '(unclosed Boss <boss@corp.example>', 'boss@corp.example (a (nested) comment)',
        'boss@corp.example (unclosed (nested) comment', '"unclosed@x.example',
        'Q <"unclosed@x.example>', '""@x.example', 'bob@[]', 'bob@[1.2.3.4', 'bob@[a[b]',
    ]
    return out


def main():
    result = []
    for header in cases():
        message = email.message_from_string(f"From: {header}\n\n", policy=email.policy.default)
        try:
            parsed = message["From"]
            mailboxes = [[a.display_name, a.addr_spec] for a in parsed.addresses]
            defects = sorted({type(d).__name__ for d in parsed.defects})
        except Exception as error:
            mailboxes, defects = None, [type(error).__name__]
        result.append({"from": header, "python": mailboxes, "defects": defects})
    print(json.dumps(result, indent=1, ensure_ascii=False))


if __name__ == "__main__":
    main()
