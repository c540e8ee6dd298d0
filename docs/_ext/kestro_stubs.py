"""Typed signatures for the compiled module _kestro, from its stub.

pybind11 gives autodoc untyped signatures (in the docstrings' first lines);
python/_kestro.pyi has the typed ones that type checkers read. This
extension parses the stub and gives autodoc its signature for every
function, class and method of _kestro, also where the package re-exports
them (kestro.SequenceRecord is _kestro.SequenceRecord). autodoc takes the
untyped signature off a docstring's first line ("close() -> None: closes
the input"); the words after it are put back as the docstring's first
sentence.
"""
from __future__ import annotations

import ast
import inspect
import re
from pathlib import Path

from sphinx.util import logging

logger = logging.getLogger(__name__)
STUB = Path(__file__).resolve().parents[2] / "python" / "_kestro.pyi"


def _signature(function: ast.FunctionDef, method: bool) -> tuple[str, str | None]:
    arguments = function.args
    if method and arguments.posonlyargs:
        arguments.posonlyargs = arguments.posonlyargs[1:]
    elif method and arguments.args:
        arguments.args = arguments.args[1:]
    returns = ast.unparse(function.returns) if function.returns is not None else None
    return "(" + ast.unparse(arguments) + ")", returns


def stub_signatures(text: str) -> dict[str, tuple[str, str | None]]:
    """Dotted name within _kestro -> (arguments, return annotation)."""
    found: dict[str, tuple[str, str | None]] = {}
    for node in ast.parse(text).body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = _signature(node, False)
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if not isinstance(member, ast.FunctionDef):
                    continue
                decorators = {ast.unparse(d) for d in member.decorator_list}
                if "property" in decorators:
                    continue
                if member.name == "__init__":
                    found[node.name] = (_signature(member, True)[0], None)
                else:
                    found[f"{node.name}.{member.name}"] = _signature(member, True)
    return found


def _compiled(obj: object) -> bool:
    """Made by the extension module (the package's re-exported classes say
    module "kestro"), not written in Python."""
    if inspect.isclass(obj):
        return not any(inspect.isfunction(value) for value in vars(obj).values())
    return inspect.isbuiltin(obj) or inspect.ismethoddescriptor(obj) or type(obj).__name__ == "instancemethod"


def process_signature(app, what, name, obj, options, signature, return_annotation):
    for prefix in ("_kestro.", "kestro."):
        if name.startswith(prefix):
            key = name[len(prefix):]
            break
    else:
        return None
    found = app.env.kestro_stub.get(key)
    # With no signature found at all (a docstring like "close(): ..."),
    # autodoc (Sphinx 9) cannot take one from this event: its docstring
    # says it.
    if found is None or signature is None or not _compiled(obj):
        return None
    return found if what != "class" else (found[0], None)


_FIRST_LINE = re.compile(r"^\w+\(.*?\)(?: -> [^:]+)?: (?P<words>.+)$")


def process_docstring(app, what, name, obj, options, lines):
    """Puts back what a compiled object's first docstring line says after
    its signature."""
    if not _compiled(obj) or not getattr(obj, "__doc__", None):
        return
    match = _FIRST_LINE.match(obj.__doc__.strip().split("\n")[0])
    if match and not any(match.group("words") in line for line in lines):
        words = match.group("words")
        lines[:0] = [words[:1].upper() + words[1:], ""]


def builder_inited(app):
    app.env.note_dependency(str(STUB))
    app.env.kestro_stub = stub_signatures(STUB.read_text())


def setup(app):
    app.setup_extension("sphinx.ext.autodoc")
    app.connect("builder-inited", builder_inited)
    app.connect("autodoc-process-signature", process_signature)
    app.connect("autodoc-process-docstring", process_docstring)
    return {"parallel_read_safe": True, "version": "1"}
