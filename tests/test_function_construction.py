"""Making a function of the library's own callable type, failures included.

A failed construction must neither crash (the object is freed with every field
defined) nor keep a reference to what its FunctionSignature handed over. The failures run
in a child interpreter, so that a crash is a failed test and not a lost run.
"""
import inspect
import os
import subprocess
import sys

import pytest

import _moravex_engine as engine

DEFAULT = "<default>"  # stands for a fresh object whose references the child counts

CHILD = """
import ast, gc, sys
import _moravex_engine as engine

name, params, doc = ast.literal_eval(sys.argv[1])
default = object()
params = [tuple(default if value == "<default>" else value for value in entry) for entry in params]
before = sys.getrefcount(default)
try:
    engine.make_function(name, params, doc)
except Exception as error:
    print(type(error).__name__, error)
gc.collect()
print("references kept:", sys.getrefcount(default) - before)
"""


@pytest.mark.parametrize(
    "spec, error",
    [
        (("f", [("a", "int", DEFAULT), ("b", "")], ""), "ValueError a required parameter follows a default"),
        (("f", [("a", "", DEFAULT), ("b", "str", DEFAULT), ("c", "List[str]")], "doc"),
         "ValueError a required parameter follows a default"),
        (("f", [("a", "int", DEFAULT), (b"\xff", "", DEFAULT)], ""), "UnicodeDecodeError 'utf-8' codec can't decode"),
        (("f", [("a", "int", DEFAULT)], b"\xff"), "UnicodeDecodeError 'utf-8' codec can't decode"),
        ((b"\xff", [("a", "int", DEFAULT)], ""), "UnicodeDecodeError 'utf-8' codec can't decode"),
    ],
    ids=["required-after-default", "required-after-two-defaults", "parameter-name", "doc", "function-name"],
)
def test_a_failed_construction_raises_and_keeps_nothing(tmp_path, spec, error):
    # Python's debug allocator fills new memory with a byte pattern: a field
    # left undefined is then a wild pointer, not a lucky zero
    done = subprocess.run([sys.executable, "-c", CHILD, repr(spec)], cwd=tmp_path, capture_output=True, text=True,
                          env={**os.environ, "PYTHONMALLOC": "debug"}, timeout=120)
    assert done.returncode == 0, done.stderr
    raised, kept = done.stdout.splitlines()
    assert raised.startswith(error)
    assert kept == "references kept: 0"


def test_a_made_function_holds_its_default_until_it_is_freed():
    default = object()
    before = sys.getrefcount(default)
    function = engine.make_function("f", [("a", "int"), ("b", "", default)], "doc")
    assert str(inspect.signature(function)) == f"(a: 'int', b={default!r})"
    assert function(1) == (1, default)
    assert function.__defaults__ == (default,)
    assert (function.__annotations__, function.__doc__) == ({"a": "int"}, "doc")
    del function
    assert sys.getrefcount(default) == before

