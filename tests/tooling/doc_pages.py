"""The README and the pages under docs/, as the tests read them: a section by
its title on whichever page holds it, with its Python blocks, and a line by
what it holds. The tests that run or compare what a page prints read it here,
so a section that moves to another page is still found, and found once."""

from __future__ import annotations

import re
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]


def pages(root: Path = REPO) -> list[Path]:
    """The README, then every page under docs/."""
    return [root / "README.md", *sorted((root / "docs").glob("*.md"))]


def section(title: str, root: Path = REPO):
    """The text of the section `title` (a heading of any level below the
    page's own) and its Python blocks, from the one page that holds it."""
    found = []
    for page in pages(root):
        text = page.read_text()
        match = re.search(rf"^(#{{2,}}) {re.escape(title)}\n", text, flags=re.M)
        if match:
            rest = text[match.end():]
            # The section runs to the next heading of its own level or above.
            end = re.search(rf"^#{{1,{len(match.group(1))}}} ", rest, flags=re.M)
            found.append((page, rest[:end.start()] if end else rest))
    assert len(found) == 1, f"section {title!r} is on {len(found)} pages: {[p for p, _ in found]}"
    page, text = found[0]
    return text, re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


def line_block(first, root: Path = REPO) -> str:
    """The indented block (what a page shows as printed) whose first line
    `first(line)` picks, on the one page that holds it, its indent taken off."""
    found = []
    for page in pages(root):
        lines = page.read_text().splitlines()
        for start, line in enumerate(lines):
            if line.startswith("    ") and first(line.strip()):
                end = next((i for i in range(start, len(lines))
                            if lines[i] and not lines[i].startswith("    ")), len(lines))
                found.append("\n".join(line[4:] for line in lines[start:end]).strip())
    assert len(found) == 1, f"{len(found)} blocks begin so: {found}"
    return found[0]


def first_template():
    """The README's first template, run: the section's text and its names."""
    text, blocks = section("A first template")
    assert len(blocks) == 2, "the section holds the template and the session that runs it"
    namespace = {}
    exec(blocks[0], namespace)
    return text, namespace


def indented_samples(text: str) -> list[str]:
    """The Python samples a page shows indented (each block that begins with
    an import after a blank line, up to the first line past it that is not
    indented), their indent taken off, in the page's order."""
    found, block, previous = [], None, ""
    for line in text.splitlines() + [""]:
        if block is None:
            if not previous and re.match(r"    (import|from) ", line):
                block = [line]
            previous = line
        elif line.startswith("    ") or (not line and block[-1] != ""):
            block.append(line)
        else:
            found.append("\n".join(part[4:] for part in block).strip() + "\n")
            block = None
    return found
