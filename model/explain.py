#!/usr/bin/env python3
"""Tells a SPIN counterexample of handshake.pml step by step.

Usage: spin [-D...] -t -p handshake.pml | model/explain.py model/handshake.pml

One line per step of the model (an atomic block or a lone statement), with
the process and the comment that names the statement of src/ it mirrors;
under it, what each branch taken within the step says of itself.
"""
import re
import sys


def step_comments(lines):
    """Maps the line of each step's first statement to its comment."""
    comments = {}
    for i, text in enumerate(lines):
        if "atomic {" not in text:
            continue
        rest = text.split("atomic {", 1)[1]
        inline = re.match(r"\s*/\*(.*?)\*/(.*)", rest)
        if inline:
            comment = squeeze([inline.group(1)])
            code = inline.group(2).strip()
        else:
            comment = comment_before(lines, i) or comment_after(lines, i)
            code = rest.strip()
        first = i
        if not code:
            first = i + 1
            while first < len(lines) and (
                not lines[first].strip()
                or lines[first].strip().startswith(("/*", "*", "#"))
            ):
                first += 1
        comments[first + 1] = comment
        comments.setdefault(i + 1, comment)
    return comments


def comment_before(lines, i):
    j = i - 1
    while j >= 0 and (not lines[j].strip() or lines[j].strip().startswith("#")):
        j -= 1
    if j < 0 or not lines[j].rstrip().endswith("*/"):
        return ""
    block = []
    while j >= 0:
        block.insert(0, lines[j])
        if "/*" in lines[j]:
            break
        j -= 1
    return squeeze(block)


def comment_after(lines, i):
    j = i + 1
    if j < len(lines) and lines[j].strip().startswith("/*"):
        block = []
        while j < len(lines):
            block.append(lines[j])
            if "*/" in lines[j]:
                break
            j += 1
        return squeeze(block)
    return ""


def squeeze(block):
    text = " ".join(part.strip().lstrip("/*").rstrip("*/").strip(" *") for part in block)
    text = re.sub(r"\s+", " ", text).strip()
    return text if len(text) <= 150 else text[:147] + "..."


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1], encoding="utf-8") as source:
        lines = source.read().split("\n")
    comments = step_comments(lines)
    step_re = re.compile(r"^\s*(\d+):\s+proc\s+(\d+)\s+\((\S+?):\d+\)\s+\S+?:(\d+)\s+\(state \d+\)\s+\[(.*)\]")
    count = 0
    last = None
    for raw in sys.stdin:
        if "START OF CYCLE" in raw:
            print("  -- the cycle starts here, and repeats forever --")
            last = None
            continue
        if raw.startswith(("spin: ", "pan:")) and "assert" in raw:
            print("  " + raw.strip())
            continue
        match = step_re.match(raw)
        if not match:
            continue
        _, pid, name, line, _ = match.groups()
        line = int(line)
        if name == ":init:":
            name = "environment"
        elif name.startswith(":") or name.startswith("never"):
            continue
        # A new step: another process, or the first line of a step again.
        if last is None or last[0] != pid or (line in comments and line != last[1]):
            count += 1
            what = comments.get(line) or lines[line - 1].strip()
            if what.startswith("} unless"):
                what = "its process has died: no more steps"
            print(f"{count:4d}  {name:15s} {what}")
        elif line != last[1]:
            # Within a step, a branch that says what it chose.
            note = re.search(r"/\*(.*?)\*/", lines[line - 1])
            if note and re.match(r"\s*::", lines[line - 1]):
                print(f"{'':21s} ({note.group(1).strip()})")
        last = (pid, line)
    print(f"{count} steps")


if __name__ == "__main__":
    main()
