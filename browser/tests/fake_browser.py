#!/usr/bin/env python3
# A stand-in for the browser executable: it speaks the debugging pipe pair
# (commands on descriptor 3, replies on 4, each message ended by a NUL) and
# writes what it was started with and every method it was sent, one per
# line, to the file FAKE_BROWSER_LOG names. FAKE_BROWSER_MODE picks how it
# misbehaves: "fail_auto_attach" refuses Target.setAutoAttach, "ignore_close"
# never answers Browser.close nor goes; otherwise it answers everything.
import json
import os
import signal
import sys

mode = os.environ.get("FAKE_BROWSER_MODE", "")
log = open(os.environ["FAKE_BROWSER_LOG"], "a", buffering=1)
log.write("pid %d\n" % os.getpid())
log.write("args %s\n" % json.dumps(sys.argv[1:]))
if mode == "ignore_close":
    signal.signal(signal.SIGTERM, signal.SIG_IGN)

commands = os.fdopen(3, "rb", buffering=0)
replies = os.fdopen(4, "wb", buffering=0)


def answer(message):
    replies.write(json.dumps(message).encode() + b"\0")


pending = b""
while True:
    chunk = commands.read(65536)
    if not chunk:
        break
    pending += chunk
    while b"\0" in pending:
        text, pending = pending.split(b"\0", 1)
        command = json.loads(text)
        method, ident = command.get("method"), command.get("id")
        log.write("method %s\n" % method)
        if method == "Browser.getVersion":
            answer({"id": ident, "result": {"userAgent": "Fake HeadlessChrome/1"}})
        elif method == "Target.setAutoAttach" and mode == "fail_auto_attach":
            answer({"id": ident, "error": {"code": -32000, "message": "Not today"}})
        elif method == "Target.getTargets":
            answer({"id": ident, "result": {"targetInfos": [
                {"targetId": "START", "type": "page", "url": "about:blank"},
                {"targetId": "WORKER", "type": "service_worker", "url": "https://a.test/"}]}})
        elif method == "Browser.close":
            if mode != "ignore_close":
                answer({"id": ident, "result": {}})
                sys.exit(0)
        else:
            answer({"id": ident, "result": {}})
# The pipe closed: a browser stays until it is ended, as a hung one would.
signal.pause()
