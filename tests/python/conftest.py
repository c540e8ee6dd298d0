"""Shared fixtures of the _kestro tests: small input files written into
tmp_path (plain or gzip), and the sample corpus when it is on the machine."""
import gzip
import os
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]


@pytest.fixture
def write_input(tmp_path):
    """write_input(data, gz=False, name=...) -> path (str) of a new file
    holding `data` (bytes), gzip-compressed when gz is true."""
    count = 0

    def write(data, gz=False, name=None):
        nonlocal count
        count += 1
        path = tmp_path / (name or f"input{count}{'.gz' if gz else ''}")
        path.write_bytes(gzip.compress(data) if gz else data)
        return str(path)

    return write


def corpus_dir():
    """The shared sample corpus: $KESTRO_CORPUS, ../shared/corpus beside the
    repository, or /work/shared/corpus; None when none of them exists."""
    for candidate in (os.environ.get("KESTRO_CORPUS"), REPO.parent / "shared" / "corpus",
                      "/work/shared/corpus"):
        if candidate and Path(candidate, "README.md").is_file():
            return Path(candidate)
    return None


@pytest.fixture
def corpus():
    """The corpus directory; the test skips without it, or fails where
    KESTRO_REQUIRE_CORPUS says it must be there (CI sets it)."""
    found = corpus_dir()
    if found is None:
        if os.environ.get("KESTRO_REQUIRE_CORPUS"):
            pytest.fail("the sample corpus is required (KESTRO_REQUIRE_CORPUS) but not found: set KESTRO_CORPUS")
        pytest.skip("sample corpus not on this machine")
    return found
