#!/usr/bin/env python3
"""What an outside HTML-to-text reader makes of each HTML body of a mail
corpus, for the corpus tests to hold the tools' own reading to.

For every folder given, reads `outlook-form.json` (made by
python_reading.py) and writes `html-reading.json` beside it: per message
whose body is HTML (the one Python's `get_body` picks, which is also the
HTML body of the Gmail form when Python picks HTML there), the text w3m
renders of it (`w3m -dump`, Debian's w3m package), one line of any length
per paragraph. The w3m version is kept with the texts.

    python3 testing/mail_corpus/html_reading.py testing/data/python-email \
        testing/data/enmime/mail testing/data/enmime/low-quality
"""
import json
import pathlib
import subprocess
import sys

W3M = ["w3m", "-dump", "-T", "text/html", "-I", "UTF-8", "-O", "UTF-8", "-cols", "100000"]


def w3m_version():
    out = subprocess.run(["w3m", "-version"], capture_output=True, check=True, text=True)
    return out.stdout.strip().splitlines()[0]


def rendered(html):
    out = subprocess.run(W3M, input=html.encode("utf-8"), capture_output=True, check=True)
    return out.stdout.decode("utf-8")


def main(folders):
    version = w3m_version()
    for folder in map(pathlib.Path, folders):
        forms = json.loads((folder / "outlook-form.json").read_text(encoding="utf-8"))
        texts = {name: rendered(form["body"]["content"])
                 for name, form in sorted(forms.items())
                 if form["body"]["contentType"] == "html"}
        target = folder / "html-reading.json"
        target.write_text(
            json.dumps({"reader": version, "texts": texts}, indent=1, ensure_ascii=False,
                       sort_keys=True) + "\n", encoding="utf-8")
        print(f"{target}: {len(texts)} HTML bodies")


if __name__ == "__main__":
    main(sys.argv[1:])
