"""The command's help, from the built binary at build time.

``.. kestro-commands::`` runs ``kestro --help`` and, for each command it
lists, ``kestro COMMAND --help``, and emits a section per command with the
help as printed: a new command or option shows up without editing the
docs. The binary is $KESTRO_CLI, or build/cli/kestro in the repository;
a missing binary or a help that fails is a build error.
"""
from __future__ import annotations

import os
import re
import subprocess
from pathlib import Path

from docutils import nodes
from sphinx.errors import ExtensionError
from sphinx.util.docutils import SphinxDirective

REPO = Path(__file__).resolve().parents[2]


def cli_path() -> str:
    return os.environ.get("KESTRO_CLI") or str(REPO / "build" / "cli" / "kestro")


def help_text(*command: str) -> str:
    binary = cli_path()
    try:
        result = subprocess.run([binary, *command, "--help"], capture_output=True, text=True, timeout=60)
    except OSError as error:
        raise ExtensionError(f"cannot run {binary} (build it, or set KESTRO_CLI): {error}") from error
    if result.returncode != 0:
        raise ExtensionError(f"{binary} {' '.join(command)} --help: exit status {result.returncode}: {result.stderr}")
    return result.stdout


def commands(top_help: str) -> list[tuple[str, str]]:
    """The (command, summary) pairs under "Commands:" in the top help."""
    found: list[tuple[str, str]] = []
    lines = top_help.split("\n")
    start = lines.index("Commands:") + 1
    for line in lines[start:]:
        if not line.strip():
            break
        match = re.match(r"  (\S+)\s+(.*)", line)
        if match:
            found.append((match.group(1), match.group(2).strip()))
        elif found:  # a summary's continuation line
            found[-1] = (found[-1][0], found[-1][1] + " " + line.strip())
    if not found:
        raise ExtensionError("kestro --help lists no commands")
    return found


class CommandsDirective(SphinxDirective):
    has_content = False

    def run(self) -> list[nodes.Node]:
        self.env.note_dependency(__file__)
        top = help_text()
        out: list[nodes.Node] = []
        section = nodes.section(ids=["kestro-help"])
        section += nodes.title(text="kestro --help")
        section += nodes.literal_block(top, top, language="text")
        out.append(section)
        for name, summary in commands(top):
            text = help_text(name)
            section = nodes.section(ids=[f"kestro-{name}"])
            section += nodes.title(text=f"kestro {name}")
            section += nodes.paragraph(text=summary[:1].upper() + summary[1:] + ".")
            section += nodes.literal_block(text, text, language="text")
            out.append(section)
        return out


def setup(app):
    app.add_directive("kestro-commands", CommandsDirective)
    return {"parallel_read_safe": True, "version": "1"}
