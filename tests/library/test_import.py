"""Importing the package: its public names load on first use, and a torch
other than the one the native modules were built against is refused before
any of them loads."""

import json

import pytest
import torch

import tessavox

from child import assert_succeeds, run_python

NATIVE_MODULES = ("tessavox_module", "tessavox._C")

# Records BUILT as the build's torch, optionally loads torch first, imports
# tessavox and prints the error (or None) and which native modules loaded.
IMPORT_WITH_RECORDED_VERSION = """
import json, sys, types
recorded = types.ModuleType("tessavox._built_with")
recorded.TORCH_VERSION = {built!r}
sys.modules["tessavox._built_with"] = recorded
if {torch_first}:
    import torch
try:
    import tessavox
    error = None
except ImportError as refusal:
    error = str(refusal)
print(json.dumps([error, [name for name in {native!r} if name in sys.modules], "torch" in sys.modules]))
"""

OTHER_VERSION = "2.0.1+cu118"
VERSION_CASES = {
    "other torch, not loaded yet": (OTHER_VERSION, False),
    "other torch, loaded first": (OTHER_VERSION, True),
    "same torch, not loaded yet": (torch.__version__, False),
    "same torch, loaded first": (torch.__version__, True),
}


@pytest.mark.parametrize("built, torch_first", VERSION_CASES.values(), ids=VERSION_CASES.keys())
def test_torch_version_is_checked_before_native_modules_load(built, torch_first):
    code = IMPORT_WITH_RECORDED_VERSION.format(built=built, torch_first=torch_first, native=NATIVE_MODULES)
    result = run_python(code)
    assert_succeeds(result)
    error, native_loaded, torch_loaded = json.loads(result.stdout.strip().splitlines()[-1])
    assert native_loaded == []
    # The check reads torch's version without importing torch.
    assert torch_loaded == torch_first
    if built == torch.__version__:
        assert error is None
    else:
        assert f"built against torch {OTHER_VERSION}" in error
        assert f"torch {torch.__version__} is installed" in error


def test_public_names_load_on_first_use():
    code = (
        "import sys, json, tessavox\n"
        "before = 'torch' in sys.modules\n"
        "names = sorted(n for n in tessavox.__all__ if callable(getattr(tessavox, n)))\n"
        "print(json.dumps([before, names, sorted(set(tessavox.__all__) - set(dir(tessavox)))]))\n"
    )
    result = run_python(code)
    assert_succeeds(result)
    torch_loaded_by_import, callable_names, missing_from_dir = json.loads(result.stdout.strip().splitlines()[-1])
    assert not torch_loaded_by_import
    assert callable_names == sorted(tessavox.__all__)
    assert missing_from_dir == []


@pytest.mark.parametrize(
    "name, defined_in",
    [("marching_cubes", "tessavox.surface"), ("grid_interp", "tessavox.interpolation"), ("mcubes_cpu", None)],
    ids=["library function", "library function, other module", "exact function"],
)
def test_lazy_names_are_the_defining_modules_objects(name, defined_in):
    import importlib

    import tessavox_module

    module = importlib.import_module(defined_in) if defined_in else tessavox_module
    assert getattr(tessavox, name) is getattr(module, name)


def test_unknown_name_is_an_attribute_error():
    with pytest.raises(AttributeError, match="no attribute 'marching_squares'"):
        tessavox.marching_squares  # noqa: B018
