"""The README's Python examples, every one, run as they stand, one after
another as a reader would type them, in one folder that holds the
recordings they name, and the results their comments state held to what
they give."""
import ast
import re
import shutil

import pytest

from conftest import PROJECT

# The recordings the examples name, each a copy of the bundled one.
RECORDINGS = ["long/run", "recordings/long", "recordings/day1/walk", "recordings/day2/walk"]


def python_blocks():
    text = (PROJECT / "README.md").read_text()
    return re.findall(r"^```python\n(.*?)^```", text, re.M | re.S)


def stated_result(comment):
    """The value a comment says its line gives, where it begins with one:
    ``0.01, (12.5, -3.25, 0.75), 'ABC'``, or ``'-5.02009', as ...``; not one
    with a part left out (``...``)."""
    for text in (comment, comment.split(", ")[0]):
        if "..." in text:
            continue
        try:
            return ast.literal_eval(text)
        except (SyntaxError, ValueError):
            continue
    raise LookupError(comment)


def statements(block):
    """Each statement of ``block``, with the value its comment states where
    it is an expression whose comment begins with one, else None."""
    lines = block.splitlines()
    for statement in ast.parse(block).body:
        code = ast.get_source_segment(block, statement)
        _, _, comment = lines[statement.end_lineno - 1].partition("  # ")
        stated = None
        if isinstance(statement, ast.Expr) and comment:
            try:
                stated = stated_result(comment.strip())
            except LookupError:
                pass
        yield code, stated


@pytest.mark.arrow
def test_the_readmes_python_examples_give_what_they_say(tmp_path, monkeypatch):
    for module in ("pandas", "xarray", "pyarrow", "polars", "duckdb", "matplotlib", "dask",
                   "distributed"):
        pytest.importorskip(module, reason="%s is not installed: pip install '.[all]'" % module)
    shutil.copytree(PROJECT / "examples", tmp_path / "examples")
    shutil.copy(PROJECT / "examples" / "walk.csv", tmp_path)
    for base in RECORDINGS:
        (tmp_path / base).parent.mkdir(parents=True, exist_ok=True)
        for extension in (".HDX", ".SMX"):
            shutil.copy(PROJECT / "examples" / ("walk" + extension), tmp_path / (base + extension))
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("MPLBACKEND", "Agg")
    namespace = {}
    checked = 0
    for block in python_blocks():
        for code, stated in statements(block):
            if stated is None:
                exec(code, namespace)
                continue
            got = eval(code, namespace)
            assert got == stated, code
            checked += 1
    assert checked >= 3
