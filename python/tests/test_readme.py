"""The README's Python examples on the bundled recording, run as they stand,
one after another as a reader would type them, and the results their
comments state held to what they give."""
import ast
import re
import shutil

import pytest

from conftest import PROJECT

# Examples that need what a user has and the tests do not: a tree of
# recordings, a long one, a cluster.
ELSEWHERE = re.compile(r"recordings/|long/|SCHEDULER|\bbases\b|\bstudy\b")


def python_blocks():
    text = (PROJECT / "README.md").read_text()
    return [block for block in re.findall(r"^```python\n(.*?)^```", text, re.M | re.S)
            if not ELSEWHERE.search(block)]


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
    for module in ("pandas", "xarray", "pyarrow", "polars", "duckdb", "matplotlib"):
        pytest.importorskip(module, reason="%s is not installed: pip install '.[all]'" % module)
    shutil.copytree(PROJECT / "examples", tmp_path / "examples")
    shutil.copy(PROJECT / "examples" / "walk.csv", tmp_path)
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
