#!/usr/bin/env python3
"""Checks that the manual moved out of the README lost, doubled and changed nothing.

    python3 scripts/verifie_manuel.py OLD_README NEW_README [DOC_DIR]

OLD_README is the README as it was before the move, for example
    git show f474ef3:README.md > /tmp/ancien-readme.md
NEW_README is the README now, DOC_DIR the folder of the manual's pages
(default: the doc/ folder beside NEW_README).

Each item of the old "Notes for operators" list (a top-level "- " bullet with
its continuation lines, or a paragraph outside a bullet) and each other
paragraph of the old README (headings aside) must appear exactly once, word
for word (whitespace collapsed), in the new README and the pages together
(as many times as the old README holds it, for a short paragraph that also
stands inside another one).
The lines of the new texts that belong to none of them may only be headings,
lines holding a link, "Contents:" and blank lines. Every relative link must
lead to an existing file and, when it names one, to a heading of that file.
Prints the mapping item -> page; exits 1 on any fault. Python 3, no modules
beyond the standard library.
"""

import os
import re
import sys

NOTES = "## Notes for operators"
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def normalise(text):
    return " ".join(text.split())


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def old_units(text):
    """(kind, text) of each unit of the old README: 'item' in the notes, 'para' elsewhere."""
    units = []
    current, kind = None, None
    in_notes = in_fence = False

    def close():
        nonlocal current
        if current is not None:
            while current and not current[-1].strip():
                current.pop()
            if current:
                units.append((kind, "\n".join(current)))
        current = None

    for line in text.split("\n"):
        fence = line.strip().startswith("```")
        if not in_fence and line.startswith("#"):
            close()
            in_notes = line.strip() == NOTES
        elif in_notes and not in_fence and line.startswith("- "):
            close()
            current, kind = [line], "item"
        elif not in_fence and not line.strip():
            if kind == "item" and current is not None:
                current.append(line)  # a bullet runs on to the next bullet
            else:
                close()
        else:
            starts_para = (current is None or
                           (kind == "item" and not in_fence and not line.startswith(" ")
                            and not current[-1].strip()))
            if starts_para:
                close()
                current, kind = [], ("item" if in_notes else "para")
            current.append(line)
        if fence:
            in_fence = not in_fence
    close()
    return units


def slug(heading):
    """The anchor a heading gets on the usual Markdown hosts."""
    s = heading.strip().lstrip("#").strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


def headings(path):
    return {slug(l) for l in read(path).split("\n") if l.startswith("#")}


def check_links(path, faults):
    base = os.path.dirname(path)
    in_fence = False
    for line in read(path).split("\n"):
        if line.strip().startswith("```"):
            in_fence = not in_fence
        if in_fence:
            continue
        for target in LINK.findall(line):
            if re.match(r"^[a-z]+:", target):
                continue
            file_part, _, anchor = target.partition("#")
            dest = os.path.normpath(os.path.join(base, file_part)) if file_part else path
            if not os.path.isfile(dest):
                faults.append(f"{path}: link to a missing file: {target}")
            elif anchor and anchor not in headings(dest):
                faults.append(f"{path}: link to a missing heading: {target}")


def other_lines(text, bodies):
    """The lines of text that belong to none of the units found in it."""
    lines = text.split("\n")
    norm = [normalise(l) for l in lines]
    taken = [False] * len(lines)
    for body in bodies:
        want = [normalise(l) for l in body.split("\n") if l.strip()]
        for i in range(len(lines)):
            if taken[i] or norm[i] != want[0]:
                continue
            j, k, span = i, 0, []
            while j < len(lines) and k < len(want):
                if norm[j] and norm[j] != want[k]:
                    break
                if norm[j]:
                    k += 1
                span.append(j)
                j += 1
            if k == len(want):
                for s in span:
                    taken[s] = True
                break
    return [l for l, t in zip(lines, taken) if not t]


def main(argv):
    if len(argv) not in (3, 4):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    old_path, readme = argv[1], argv[2]
    root = os.path.dirname(readme) or "."
    doc_dir = argv[3] if len(argv) == 4 else os.path.join(root, "doc")
    files = [readme] + sorted(os.path.join(doc_dir, n) for n in os.listdir(doc_dir)
                              if n.endswith(".md"))
    texts = {p: normalise(read(p)) for p in files}
    old_text = normalise(read(old_path))
    units = old_units(read(old_path))
    faults, mapping = [], []
    found_in = {p: [] for p in files}
    item_no = 0
    for n, (kind, body) in enumerate(units, 1):
        if kind == "item":
            item_no += 1
            n = item_no
        needle = normalise(body)
        counts = {p: texts[p].count(needle) for p in files}
        total = sum(counts.values())
        expected = old_text.count(needle)
        if kind == "item" and expected != 1:
            faults.append(f"item {n} stands {expected} times in the old README: {needle[:60]}...")
        if total != expected:
            faults.append(f"{kind} {n} found {total} times, not {expected}: {needle[:60]}...")
            continue
        page = max(counts, key=counts.get)
        found_in[page].append(body)
        if kind == "item":
            mapping.append((n, needle[2:52], os.path.relpath(page, root)))
    for p in files:
        check_links(p, faults)
        for line in other_lines(read(p), found_in[p]):
            s = line.strip()
            if s and not (s.startswith("#") or s == "Contents:" or LINK.search(s)):
                faults.append(f"{p}: a line that is no old text, heading or link: {s[:70]}")
    items = item_no
    for n, first, page in mapping:
        print(f"{n:3}  {page:22} {first}")
    print(f"items: {items}, other paragraphs: {len(units) - items}, files: {len(files)}")
    if faults:
        for f in faults:
            print("FAULT:", f)
        return 1
    print("each item and paragraph found once; links resolve; nothing but headings and links added")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
