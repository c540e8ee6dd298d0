"""Sphinx configuration of kestro's documentation.

Build from the repository's root, with the module _kestro installed (the
wheel, or `pip install .`) and the command built (build/cli/kestro, or
$KESTRO_CLI):

    python -m sphinx -W --keep-going -b html docs build/docs/html
    python -m sphinx -W --keep-going -b doctest docs build/docs/doctest
"""
import os
import re
import sys
from pathlib import Path

DOCS = Path(__file__).resolve().parent
REPO = DOCS.parent
# The tree's package kestro (its docstrings as they are now) before any
# installed copy; _kestro, which is compiled, comes from the installation.
sys.path.insert(0, str(REPO / "python"))
sys.path.insert(0, str(DOCS / "_ext"))

project = "kestro"
copyright = "the kestro developers"
release = re.search(r"project\(kestro VERSION ([0-9.]+)", (REPO / "CMakeLists.txt").read_text()).group(1)
version = release

extensions = [
    "myst_parser",
    "sphinx.ext.autodoc",
    "sphinx.ext.doctest",
    "kestro_capi",
    "kestro_cli",
    "kestro_stubs",
]

source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_build"]
myst_heading_anchors = 3
myst_enable_extensions = ["colon_fence"]

html_theme = "furo"
html_title = f"kestro {release}"
html_static_path = []

primary_domain = "py"
default_role = "code"

autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "show-inheritance": True}
autodoc_typehints = "signature"
# _kestro's signatures come from its stub (docs/_ext/kestro_stubs.py).
# The docstrings are prose, not Google or NumPy sections: napoleon would read
# a property's "Name: what it is" as a type.

# Every example runs in a scratch directory holding the sample data
# (data/) under the names the examples use.
doctest_global_setup = f"""
import kestro
import os as _os, shutil as _shutil, tempfile as _tempfile
_data = {str(REPO / 'data')!r}
_scratch = _tempfile.mkdtemp(prefix="kestro-doctest-")
for _name in ("sample.fq", "sample.fq.gz", "sample.fa", "sample.fa.gz"):
    _shutil.copy(_os.path.join(_data, _name), _scratch)
for _name in ("reads.fq.gz", "r1.fq.gz", "r2.fq.gz"):
    _shutil.copy(_os.path.join(_data, "sample.fq.gz"), _os.path.join(_scratch, _name))
_here = _os.getcwd()
_os.chdir(_scratch)
"""
doctest_global_cleanup = """
_os.chdir(_here)
_shutil.rmtree(_scratch, ignore_errors=True)
"""
