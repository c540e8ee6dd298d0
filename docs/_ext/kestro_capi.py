"""The C API reference, read from lib/kestro.h at build time.

``.. kestro-c-api:: ../lib/kestro.h`` parses the header's top-level
declarations and the comment block above each group of them (declarations
with no blank line between them share the block above the first), and
emits ``c:function``, ``c:struct``, ``c:enum``, ``c:type``, ``c:var`` and
``c:macro`` directives with the comment as their text. A function declared
without a comment is a build warning (so an error under -W), and so is a
function the parser did not account for.
"""
from __future__ import annotations

import re
from dataclasses import dataclass, field
from pathlib import Path

from docutils import nodes
from docutils.statemachine import StringList
from sphinx.util import logging
from sphinx.util.docutils import SphinxDirective
from sphinx.util.nodes import nested_parse_with_titles

logger = logging.getLogger(__name__)

API_MACRO = "KESTRO_API"


@dataclass
class Declaration:
    kind: str  # function, struct, enum, type, var, macro
    name: str
    text: str  # the declaration as written (comments inside kept)
    signature: str  # what the C domain directive takes
    line: int


@dataclass
class Group:
    comment: list[str] = field(default_factory=list)
    declarations: list[Declaration] = field(default_factory=list)
    section: bool = False  # a "/* ----" block: text of its own, no declaration


def _comment_lines(block: str) -> list[str]:
    """The text of a /* ... */ block, its leading ' * ' taken off each line."""
    body = block.strip()[2:-2]
    lines = body.split("\n")
    out = []
    for index, line in enumerate(lines):
        if index > 0:
            line = re.sub(r"^\s*\*( |$)", "", line)
        out.append(line.rstrip())
    while out and not out[0].strip():
        out.pop(0)
    while out and not out[-1].strip():
        out.pop()
    if out:
        out[0] = out[0].strip()
    return out


def _strip_comments(text: str) -> str:
    return re.sub(r"/\*.*?\*/", " ", text, flags=re.S)


def _declaration(text: str, line: int) -> Declaration | None:
    code = " ".join(_strip_comments(text).split())
    if code.startswith("#define"):
        name = code.split()[1]
        return Declaration("macro", name, text.strip(), name, line)
    code = code.rstrip(";").strip()
    if code.startswith("struct ") and "{" not in code and len(code.split()) == 2:
        return None  # a forward declaration (struct gzFile_s)
    exported = code.startswith(API_MACRO + " ")
    if exported:
        code = code[len(API_MACRO) + 1:]
    if code.startswith("typedef "):
        body = code[len("typedef "):]
        match = re.match(r"(struct|enum)\s+(\w+)\s*\{", body)
        if match:
            name = body.rsplit("}", 1)[1].strip()
            return Declaration(match.group(1), name, text.strip(), name, line)
        match = re.search(r"\(\s*\*\s*(\w+)\s*\)", body)
        if match:  # a pointer to function
            return Declaration("type", match.group(1), text.strip(), match.group(1), line)
        name = body.split()[-1]
        return Declaration("type", name, text.strip(), name, line)
    if code.startswith("extern "):
        signature = code[len("extern "):]
        return Declaration("var", signature.split()[-1], text.strip(), signature, line)
    match = re.search(r"(\w+)\s*\(", code)
    if exported and match:
        return Declaration("function", match.group(1), text.strip(), code, line)
    return None


def parse_header(source: str) -> list[Group]:
    """The header's groups, in order."""
    groups: list[Group] = []
    current: Group | None = None
    statement: list[str] = []
    statement_line = 0
    depth = 0
    lines = source.split("\n")
    index = 0
    first_comment = True
    while index < len(lines):
        line = lines[index]
        stripped = line.strip()
        if not statement:
            if not stripped:
                current = None
                index += 1
                continue
            if stripped.startswith("/*"):
                end = index
                while "*/" not in lines[end]:
                    end += 1
                block = "\n".join(lines[index:end + 1])
                index = end + 1
                if first_comment:  # the file's own introduction: the page's text
                    first_comment = False
                    groups.append(Group(_comment_lines(block), section=True))
                    current = None
                    continue
                text = _comment_lines(block)
                if text and set(text[0]) <= {"-"}:
                    groups.append(Group([t for t in text[1:]], section=True))
                    current = None
                    continue
                if current is not None and current.declarations:
                    # a comment inside a group starts a new group
                    current = None
                if current is None:
                    current = Group()
                    groups.append(current)
                current.comment.extend(text)
                continue
            if stripped.startswith("#define"):
                statement = [line]
                decl = _declaration(line, index + 1)
                statement = []
                # Only a macro with a comment of its own is API (not the
                # header's guard or its export macro).
                if decl and current is not None:
                    if current is None:
                        current = Group()
                        groups.append(current)
                    current.declarations.append(decl)
                index += 1
                continue
            if stripped.startswith("#") or stripped in ("}", '} /* extern "C" */') or stripped.startswith("extern \"C\""):
                index += 1
                current = None if stripped.startswith("#") else current
                continue
            statement_line = index + 1
        statement.append(line)
        code = _strip_comments(line)
        depth += code.count("{") - code.count("}")
        index += 1
        if depth == 0 and code.rstrip().endswith(";"):
            decl = _declaration("\n".join(statement), statement_line)
            statement = []
            if decl is None:
                continue
            if current is None:
                current = Group()
                groups.append(current)
            current.declarations.append(decl)
    return groups


def _inline(text: str) -> str:
    """A comment's line as reST: `x` and names in code, the rest literal."""
    text = re.sub(r"([\\*|_])", r"\\\1", text)
    text = re.sub(r"`([^`]+)`", lambda m: "``" + m.group(1).replace("\\", "") + "``", text)
    return text


def _rest_text(comment: list[str]) -> list[str]:
    """Paragraphs as they are; "- " items as a list (set off by blank
    lines, as reST needs); lines indented by four or more (examples) as
    literal blocks."""
    out: list[str] = []
    in_code = False
    list_indent = None  # the indent of the list's items while in a list
    for line in comment:
        item = re.match(r"^(\s*)- ", line)
        if item and not in_code and len(item.group(1)) < 4:
            if list_indent is None and out and out[-1]:
                out.append("")
            list_indent = len(item.group(1))
            out.append(_inline(line[list_indent:]))
            continue
        if list_indent is not None:
            if line.startswith(" " * (list_indent + 2)) and line.strip():
                out.append(_inline(line[list_indent:]))
                continue
            if line.strip():
                out.append("")
            list_indent = None
        if line.startswith("    "):
            if not in_code:
                if out and out[-1]:
                    out.append("")
                out.extend(["::", ""])
                in_code = True
            out.append("    " + line)
            continue
        if in_code and line.strip():
            out.append("")
            in_code = False
        out.append(_inline(line))
    return out


DIRECTIVES = {"function": "c:function", "struct": "c:struct", "enum": "c:enum", "type": "c:type",
              "var": "c:var", "macro": "c:macro"}


class CApiDirective(SphinxDirective):
    required_arguments = 1
    has_content = False

    def run(self) -> list[nodes.Node]:
        path = (Path(self.env.srcdir) / self.arguments[0]).resolve()
        self.env.note_dependency(str(path))
        out, problems = render(path.read_text(), str(path))
        for problem in problems:
            logger.warning(problem, location=(self.env.docname, self.lineno))
        container = nodes.section()
        nested_parse_with_titles(self.state, StringList(out, str(path)), container)
        return container.children


def render(source: str, path: str) -> tuple[list[str], list[str]]:
    """The reference as reST lines, and the problems found (a function
    without a comment, functions the parser missed)."""
    groups = parse_header(source)
    out: list[str] = []
    problems: list[str] = []
    functions = 0
    intro = True
    for group in groups:
        if group.section:
            if intro:
                out.extend([""] + _rest_text(group.comment) + [""])
            else:
                out.extend(["", ".. rubric:: " + _inline(group.comment[0].strip()), ""]
                           + _rest_text(group.comment[1:]) + [""])
            intro = False
            continue
        if not group.declarations:
            continue
        documented = [d for d in group.declarations if d.kind != "function"]
        called = [d for d in group.declarations if d.kind == "function"]
        functions += len(called)
        if not group.comment:
            for d in called:
                problems.append(f"{path}:{d.line}: {d.name} is declared without a comment")
        text = _rest_text(group.comment)
        for d in documented:
            out.extend([f".. {DIRECTIVES[d.kind]}:: {d.signature}", ""])
            if not called:
                out.extend(("   " + t) if t else "" for t in text)
                out.append("")
            out.extend(["   .. code-block:: c", ""] + ["      " + t for t in d.text.split("\n")] + [""])
        if called:
            out.append(f".. c:function:: {called[0].signature}")
            for d in called[1:]:
                out.append(f"               {d.signature}")
            out.append("")
            out.extend(("   " + t) if t else "" for t in text)
            out.append("")
    declared = len(re.findall(r"^\s*" + API_MACRO + r"\s+[^;#]*?\w+\s*\(", _strip_comments(source), re.M))
    if declared != functions:
        problems.append(f"{path} declares {declared} functions, the reference has {functions}: "
                        "the parser missed some")
    return out, problems


def setup(app):
    app.add_directive("kestro-c-api", CApiDirective)
    return {"parallel_read_safe": True, "version": "1"}
