#!/usr/bin/env python3
"""Checks that every statement of src/ that the model quotes is still there.

Usage: model/quotes.py model/handshake.pml src/*.cc

A step's comment names a function of src/ and quotes the statements it
mirrors ('run_parent: "sigprocmask(SIG_BLOCK, &sigint, nullptr);"'). A
quote may leave out a part as "..."; spaces and line breaks do not count.
Prints each quote that src/ no longer holds, and fails if there is one.
"""
import re
import sys

LABEL = re.compile(r"^(\w+): ")
ROLE = re.compile(r"(_parent|_child|^main)$")


def normal(text):
    return re.sub(r"\s+", " ", text).strip()


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as model:
        text = model.read()
    source = ""
    for name in sys.argv[2:]:
        with open(name, encoding="utf-8") as part:
            source += part.read() + "\n"
    functions = set(re.findall(r"\b(\w+)\(", source))
    source = normal(source)
    missing = []
    count = 0
    for block in re.findall(r"/\*(.*?)\*/", text, re.S):
        comment = normal(" ".join(line.strip().lstrip("*") for line in block.split("\n")))
        label = LABEL.match(comment)
        if not label:
            continue
        if label.group(1) not in functions:
            # Named as src/ names a function (its role last), it must be one:
            # a renamed function leaves its quotes unchecked otherwise.
            if ROLE.search(label.group(1)):
                missing.append(f"{label.group(1)}: no such function in src/")
            continue
        for quote in re.findall(r'"([^"]*)"', comment):
            count += 1
            parts = [part.strip() for part in quote.split("...")]
            if not all(part in source for part in parts if part):
                missing.append(f"{label.group(1)}: \"{quote}\"")
    for quote in missing:
        print("not in src/:", quote)
    print(f"{count - len(missing)} of {count} quoted statements found in src/")
    sys.exit(1 if missing or count == 0 else 0)


if __name__ == "__main__":
    main()
