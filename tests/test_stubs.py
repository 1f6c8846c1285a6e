"""The type stubs (.pyi) of the four modules against the modules themselves.

The stubs are read from beside the imported module (an installed library) or,
when the module comes from a build dir, from the repository's stubs/ folder.
"""
import ast
import dataclasses
import importlib
import importlib.util
import inspect
import os
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

import pytest
import torch.nn as nn

MODULES = ("Tallimet", "Moravex", "Moravexroll", "Moravexahead", "Moravexauto")
REPO_STUBS = Path(__file__).resolve().parent.parent / "stubs"


def module_dir(name):
    return Path(importlib.util.find_spec(name).origin).resolve().parent


def stub_path(name):
    beside = module_dir(name) / f"{name}.pyi"
    return beside if beside.is_file() else REPO_STUBS / f"{name}.pyi"


def stub_tree(name):
    return ast.parse(stub_path(name).read_text(encoding="utf-8"), filename=str(stub_path(name)))


def stub_bindings(tree):
    """Name -> ("def", node) for definitions, ("import", module, attribute or None) for imports."""
    bound = {}
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            bound[node.name] = ("def", node)
        elif isinstance(node, ast.ImportFrom):
            for alias in node.names:
                bound[alias.asname or alias.name] = ("import", node.module, alias.name)
        elif isinstance(node, ast.Import):
            for alias in node.names:
                if alias.asname:
                    bound[alias.asname] = ("import", alias.name, None)
                else:  # "import a.b" binds a
                    top = alias.name.split(".")[0]
                    bound[top] = ("import", top, None)
    return bound


def normalised(annotation):
    """An annotation string as ast.unparse writes it, so that spacing and quotes do not matter."""
    return ast.unparse(ast.parse(annotation, mode="eval").body)


def live_annotation(annotation):
    if annotation is inspect.Parameter.empty:
        return None
    assert isinstance(annotation, str), f"annotation {annotation!r} is not a string"
    return normalised(annotation)


def stub_annotation(node):
    return None if node is None else normalised(ast.unparse(node))


def stub_parameters(func):
    """(name, kind, annotation, default node or None) of a stub def, in order."""
    args = func.args
    positional = args.posonlyargs + args.args
    defaults = [None] * (len(positional) - len(args.defaults)) + list(args.defaults)
    out = []
    for index, arg in enumerate(positional):
        kind = (inspect.Parameter.POSITIONAL_ONLY if index < len(args.posonlyargs)
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        out.append((arg.arg, kind, stub_annotation(arg.annotation), defaults[index]))
    if args.vararg:
        out.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, stub_annotation(args.vararg.annotation), None))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        out.append((arg.arg, inspect.Parameter.KEYWORD_ONLY, stub_annotation(arg.annotation), default))
    if args.kwarg:
        out.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, stub_annotation(args.kwarg.annotation), None))
    return out


def assert_same_signature(func_node, live, where):
    signature = inspect.signature(live)
    stub = stub_parameters(func_node)
    assert [p[0] for p in stub] == list(signature.parameters), f"{where}: parameter names"
    for (name, kind, annotation, default), parameter in zip(stub, signature.parameters.values()):
        assert kind == parameter.kind, f"{where}({name}): parameter kind"
        assert annotation == live_annotation(parameter.annotation), f"{where}({name}): annotation"
        has_default = parameter.default is not inspect.Parameter.empty
        assert (default is not None) == has_default, f"{where}({name}): default present"
        if default is not None and not (isinstance(default, ast.Constant) and default.value is Ellipsis):
            assert ast.literal_eval(default) == parameter.default, f"{where}({name}): default value"
    assert stub_annotation(func_node.returns) == live_annotation(signature.return_annotation), f"{where}: return"


def docstring_line(obj):
    """The first line of the object's own docstring, None where it has none."""
    doc = obj.__doc__
    if inspect.isclass(obj) and dataclasses.is_dataclass(obj) and doc == obj.__name__ + str(
            inspect.signature(obj)).replace(" -> None", ""):
        return None  # written by @dataclass, not by the module
    return inspect.cleandoc(doc).splitlines()[0] if doc else None


def live_names(module):
    return {name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))}


def skip_unless_installed(name):
    site_dirs = {Path(sysconfig.get_paths()[key]).resolve() for key in ("purelib", "platlib")}
    if module_dir(name) not in site_dirs:
        pytest.skip(f"{name} is imported from a build dir")


@pytest.mark.parametrize("name", MODULES)
def test_an_installed_module_has_the_repository_stub_beside_it_and_as_a_stub_package(name):
    skip_unless_installed(name)
    # beside the module for pyright and editors, <name>-stubs for mypy
    for installed in (module_dir(name) / f"{name}.pyi", module_dir(name) / f"{name}-stubs" / "__init__.pyi"):
        assert installed.is_file(), f"{name} is installed without {installed}"
        assert installed.read_bytes() == (REPO_STUBS / f"{name}.pyi").read_bytes(), f"installed {installed} is stale"


@pytest.mark.parametrize("name", MODULES)
def test_stub_binds_exactly_the_module_namespace(name):
    module = importlib.import_module(name)
    bound = stub_bindings(stub_tree(name))
    assert sorted(set(bound) - live_names(module)) == [], "stub names the module does not have"
    assert sorted(live_names(module) - set(bound)) == [], "module names the stub leaves out"


@pytest.mark.parametrize("name", MODULES)
def test_stub_imports_are_the_objects_the_module_holds(name):
    module = importlib.import_module(name)
    for bound_name, binding in stub_bindings(stub_tree(name)).items():
        if binding[0] != "import":
            continue
        _, source, attribute = binding
        target = importlib.import_module(source)
        if attribute is not None:
            target = getattr(target, attribute)
        assert target is getattr(module, bound_name), f"{name}.{bound_name} is not {source}.{attribute or ''}"


@pytest.mark.parametrize("name", MODULES)
def test_stub_defines_what_the_module_defines_and_imports_the_rest(name):
    # an object made in another module is re-exported, not redefined: a second
    # definition would be a different type to a type checker
    module = importlib.import_module(name)
    for bound_name, binding in stub_bindings(stub_tree(name)).items():
        if binding[0] == "def":
            assert getattr(module, bound_name).__module__ == name, f"{name}.{bound_name} is defined elsewhere"
        elif inspect.isclass(getattr(module, bound_name)) or inspect.isroutine(getattr(module, bound_name)):
            assert getattr(module, bound_name).__module__ != name, f"{name}.{bound_name} is defined here"


@pytest.mark.parametrize("name", MODULES)
def test_function_signatures_match(name):
    module = importlib.import_module(name)
    for node in stub_tree(name).body:
        if isinstance(node, ast.FunctionDef):
            assert_same_signature(node, getattr(module, node.name), f"{name}.{node.name}")


@pytest.mark.parametrize("name", MODULES)
def test_method_signatures_match(name):
    module = importlib.import_module(name)
    for node in stub_tree(name).body:
        if not isinstance(node, ast.ClassDef):
            continue
        cls = getattr(module, node.name)
        methods = {item.name: item for item in node.body if isinstance(item, ast.FunctionDef)}
        # the methods of a dataclass are written by @dataclass, which the stub carries too
        own = set() if dataclasses.is_dataclass(cls) else {key for key, value in vars(cls).items() if inspect.isroutine(value)}
        assert sorted(own - set(methods)) == [], f"{name}.{node.name}: methods the stub leaves out"
        for method_name, method in methods.items():
            assert_same_signature(method, vars(cls)[method_name], f"{name}.{node.name}.{method_name}")


@pytest.mark.parametrize("name", MODULES)
def test_class_bases_match(name):
    module = importlib.import_module(name)
    for node in stub_tree(name).body:
        if isinstance(node, ast.ClassDef):
            bases = tuple(eval(ast.unparse(base), vars(module)) for base in node.bases) or (object,)
            assert bases == getattr(module, node.name).__bases__, f"{name}.{node.name}"


def test_norm_info_fields_match_the_dataclass():
    import Moravex

    node = next(n for n in stub_tree("Moravex").body if isinstance(n, ast.ClassDef) and n.name == "_NormInfo")
    assert [ast.unparse(d) for d in node.decorator_list] == ["dataclass"]
    assert dataclasses.is_dataclass(Moravex._NormInfo)
    fields = [(item.target.id, stub_annotation(item.annotation)) for item in node.body if isinstance(item, ast.AnnAssign)]
    assert fields == [(f.name, normalised(f.type)) for f in dataclasses.fields(Moravex._NormInfo)]


def network_instances():
    import Moravex

    for network_type in ("RNN", "LSTM", "GRU", "BiLSTM", "BiGRU"):
        for pool_size in (1, 2):
            yield Moravex._CNNRNNForecast(4, 3, pool_size, 5, network_type, 0.1)


def test_network_attributes_are_declared_with_their_types():
    import Moravex

    node = next(n for n in stub_tree("Moravex").body if isinstance(n, ast.ClassDef) and n.name == "_CNNRNNForecast")
    declared = {item.target.id: item.annotation for item in node.body if isinstance(item, ast.AnnAssign)}
    inherited = set(vars(nn.Module()))
    seen = set()
    for network in network_instances():
        attributes = {key for key in vars(network) if not key.startswith("_")} | set(network._modules)
        attributes -= inherited
        assert sorted(attributes - set(declared)) == [], "attributes the stub leaves out"
        for attribute in attributes:
            expected = eval(ast.unparse(declared[attribute]), vars(Moravex))
            assert isinstance(getattr(network, attribute), expected), f"{attribute}: {type(getattr(network, attribute))}"
        seen |= attributes
    assert sorted(set(declared) - seen) == [], "declared attributes no network has"


@pytest.mark.parametrize("name", MODULES)
def test_docstrings_are_the_first_lines(name):
    module = importlib.import_module(name)
    tree = stub_tree(name)
    assert ast.get_docstring(tree) == docstring_line(module), f"{name} module docstring"
    for node in tree.body:
        if not isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            continue
        live = getattr(module, node.name)
        assert ast.get_docstring(node) == docstring_line(live), f"{name}.{node.name}"
        if isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    assert ast.get_docstring(item) == docstring_line(vars(live)[item.name]), \
                        f"{name}.{node.name}.{item.name}"


MYPY_CONFIG = """\
[mypy]
cache_dir = {cache}
# no library stubs or py.typed marker in these two
[mypy-matplotlib.*,sklearn.*]
ignore_missing_imports = True
# analysing all of torch takes half a minute; the stubs' torch names are checked above
[mypy-torch.*]
follow_imports = skip
"""


def test_mypy_stubtest_passes(tmp_path):
    pytest.importorskip("mypy.stubtest", reason="mypy is not installed (Debian package mypy)")
    stubs = tmp_path / "stubs"
    stubs.mkdir()
    for name in MODULES:
        shutil.copyfile(stub_path(name), stubs / f"{name}.pyi")
    config = tmp_path / "mypy.ini"
    config.write_text(MYPY_CONFIG.format(cache=tmp_path / "cache"))
    done = subprocess.run(
        [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", str(config), *MODULES],
        cwd=tmp_path, capture_output=True, text=True, timeout=600,
        env={**os.environ, "MYPYPATH": str(stubs)},
    )
    assert done.returncode == 0, done.stdout + done.stderr


USER_SCRIPT_RIGHT = """\
import numpy as np
from Moravex import Moravex
from Moravexroll import Moravexroll
from Tallimet import Tallimet

series = np.arange(100.0)
fore_test, fore_train, fore_val, model, info = Moravex(series, {"epochs": 5})
recursive: np.ndarray = Moravexroll(series)[0]
scores: np.ndarray = Tallimet(series, fore_test, ["MAE", "R2"])

from Moravexmany import Moravexmany
forecasts, summary = Moravexmany([series], {"epochs": 5}, workers=1)
forecasts, summary, models = Moravexmany({"a": series}, keep="models", store="run.sqlite", time_col=None)

from Moravexahead import Moravexahead
future: np.ndarray = Moravexahead(model, info, 24, level=[80, 95.0], data=series)["hi-95"]
"""

USER_SCRIPT_WRONG = """\
from Moravex import Moravex
from Moravexroll import Moravexroll
from Tallimet import Tallimet

Moravex([1.0, 2.0], 5)
Moravexroll([1.0, 2.0], options=[("lookBack", 3)])
Tallimet([1.0], [1.0], "MAE")
forecasts: str = Moravex([1.0, 2.0])[0]

from Moravexmany import Moravexmany
Moravexmany([[1.0]], [("epochs", 3)])
Moravexmany([[1.0]], workers="8")

from Moravexahead import Moravexahead
Moravexahead(Moravex([1.0])[3], {}, "24")
"""


def test_mypy_run_by_a_user_finds_the_installed_stubs(tmp_path):
    # as a user meets it: Debian's mypy, run with the environment's interpreter
    # on a script outside the tree, no configuration, no MYPYPATH
    pytest.importorskip("mypy", reason="mypy is not installed (Debian package mypy)")
    for name in MODULES:
        skip_unless_installed(name)
    (tmp_path / "right.py").write_text(USER_SCRIPT_RIGHT)
    (tmp_path / "wrong.py").write_text(USER_SCRIPT_WRONG)
    env = {key: value for key, value in os.environ.items() if key not in ("MYPYPATH", "PYTHONPATH")}
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
         "--hide-error-context", "right.py", "wrong.py"],
        cwd=tmp_path, capture_output=True, text=True, timeout=600, env=env,
    )
    assert done.stdout.splitlines() == [
        'wrong.py:5: error: Argument 2 to "Moravex" has incompatible type "int"; '
        'expected "Optional[Dict[Any, Any]]"  [arg-type]',
        'wrong.py:6: error: Argument "options" to "Moravexroll" has incompatible type "List[Tuple[str, int]]"; '
        'expected "Optional[Dict[Any, Any]]"  [arg-type]',
        'wrong.py:7: error: Argument 3 to "Tallimet" has incompatible type "str"; expected "List[str]"  [arg-type]',
        'wrong.py:8: error: Incompatible types in assignment (expression has type "ndarray[Any, Any]", '
        'variable has type "str")  [assignment]',
        'wrong.py:11: error: Argument 2 to "Moravexmany" has incompatible type "List[Tuple[str, int]]"; '
        'expected "Optional[Dict[str, Any]]"  [arg-type]',
        'wrong.py:12: error: Argument "workers" to "Moravexmany" has incompatible type "str"; '
        'expected "Optional[int]"  [arg-type]',
        'wrong.py:15: error: Argument 3 to "Moravexahead" has incompatible type "str"; expected "SupportsIndex"  [arg-type]',
    ], done.stderr
