"""How the package's modules import each other: no module imports, directly or
through others, one that imports it back (lazy imports inside functions
count: they run too), and the stitching of blocks loads no Dask."""

import ast
import json
from pathlib import Path

import pytest

import tessavox

from child import assert_succeeds, run_python


def module_names(root: Path) -> dict[str, Path]:
    """Every module of the package in ``root``, by its dotted name."""
    names = {}
    for path in sorted(root.rglob("*.py")):
        parts = path.relative_to(root.parent).with_suffix("").parts
        names[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    return names


def _runtime_imports(tree):
    """The import statements of ``tree`` that run, wherever they are: all but
    those under ``if TYPE_CHECKING:``."""
    found = []

    def visit(node):
        for child in ast.iter_child_nodes(node):
            if isinstance(child, ast.If) and ast.unparse(child.test) in ("TYPE_CHECKING", "typing.TYPE_CHECKING"):
                continue
            if isinstance(child, ast.Import | ast.ImportFrom):
                found.append(child)
            visit(child)

    visit(tree)
    return found


def imported_modules(name: str, path: Path, modules: dict[str, Path]) -> set[str]:
    """The modules among ``modules`` that the module ``name`` imports by name."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    imported = set()
    for statement in _runtime_imports(ast.parse(path.read_bytes())):
        if isinstance(statement, ast.Import):
            imported.update(alias.name for alias in statement.names)
            continue
        base = statement.module or ""
        if statement.level:
            anchor = package.split(".")[: len(package.split(".")) - (statement.level - 1)]
            base = ".".join(anchor + ([statement.module] if statement.module else []))
        for alias in statement.names:
            # `from base import x` imports the submodule base.x when there is one.
            imported.add(f"{base}.{alias.name}" if f"{base}.{alias.name}" in modules else base)
    return imported & modules.keys()


def import_circles(root: Path) -> list[list[str]]:
    """The groups of modules of the package in ``root`` that import each
    other, directly or through others: each group sorted, the groups in the
    order of their first names."""
    modules = module_names(root)
    graph = {name: sorted(imported_modules(name, path, modules) - {name}) for name, path in modules.items()}
    # Tarjan's strongly connected components.
    order, lowest, stack, groups = {}, {}, [], []

    def visit(name):
        order[name] = lowest[name] = len(order)
        stack.append(name)
        for other in graph[name]:
            if other not in order:
                visit(other)
                lowest[name] = min(lowest[name], lowest[other])
            elif other in stack:
                lowest[name] = min(lowest[name], order[other])
        if lowest[name] == order[name]:
            group = []
            while not group or group[-1] != name:
                group.append(stack.pop())
            if len(group) > 1:
                groups.append(sorted(group))

    for name in graph:
        if name not in order:
            visit(name)
    return sorted(groups)


PACKAGE = Path(tessavox.__file__).parent


def test_no_module_of_the_package_imports_one_that_imports_it_back():
    assert import_circles(PACKAGE) == []


# name: (the files of a package "pkg", the groups of modules its imports join in circles)
SMALL_PACKAGES = {
    "lazy import in a function": (
        {"a.py": "def f():\n    from . import b\n", "b.py": "from .a import f\n"},
        [["pkg.a", "pkg.b"]],
    ),
    "through a third module, by absolute names": (
        {"a.py": "import pkg.b\n", "b.py": "from pkg import c\n", "c.py": "from pkg.a import thing\n"},
        [["pkg.a", "pkg.b", "pkg.c"]],
    ),
    "a subpackage importing upward": (
        {"a.py": "from .sub import thing\n", "sub/__init__.py": "from .. import a\n"},
        [["pkg.a", "pkg.sub"]],
    ),
    "a sibling of a subpackage": (
        {"sub/__init__.py": "from .x import y\n", "sub/x.py": "from ..sub import z\n"},
        [["pkg.sub", "pkg.sub.x"]],
    ),
    "imports for type checkers only": (
        {"a.py": "import typing\nif typing.TYPE_CHECKING:\n    from . import b\n", "b.py": "from . import a\n"},
        [],
    ),
    "one way only": ({"a.py": "from .b import name\nimport os\n", "b.py": "import json\n"}, []),
    "two circles apart": (
        {
            "a.py": "from . import b\n",
            "b.py": "from . import a\n",
            "c.py": "from . import d\n",
            "d.py": "import pkg.c\n",
        },
        [["pkg.a", "pkg.b"], ["pkg.c", "pkg.d"]],
    ),
}


@pytest.mark.parametrize("files, circles", SMALL_PACKAGES.values(), ids=SMALL_PACKAGES.keys())
def test_import_circles_are_found_in_small_packages(tmp_path, files, circles):
    root = tmp_path / "pkg"
    for name, text in {"__init__.py": "", **files}.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    assert import_circles(root) == circles


def test_stitching_blocks_loads_no_dask():
    pytest.importorskip("dask")
    code = "import json, sys\nimport tessavox.distributed.stitch\nprint(json.dumps('dask' in sys.modules))"
    result = run_python(code)
    assert_succeeds(result)
    assert json.loads(result.stdout) is False
