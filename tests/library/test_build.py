"""The build's source lists, read from setup.py without running it."""

import ast
import os
from pathlib import Path

import pytest
import torch  # noqa: F401  loads the libraries that tessavox_module links against

import tessavox._C
import tessavox_module

ROOT = Path(__file__).resolve().parents[2]


def source_lists():
    tree = ast.parse((ROOT / "setup.py").read_text())
    return {
        node.targets[0].id: ast.literal_eval(node.value)
        for node in tree.body
        if isinstance(node, ast.Assign)
        and isinstance(node.targets[0], ast.Name)
        and node.targets[0].id.endswith("_SOURCES")
    }


LISTS = source_lists()
EXTENSIONS = {
    "cuda_form": LISTS["HOST_SOURCES"] + LISTS["CUDA_SOURCES"],
    "cpu_only_form": LISTS["HOST_SOURCES"] + ["cxx/cuda_unavailable.cpp"],
    "emulated": LISTS["EMULATED_SOURCES"] + LISTS["CUDA_SOURCES"] + LISTS["LIBRARY_CUDA_SOURCES"],
    "library_cuda_form": LISTS["LIBRARY_HOST_SOURCES"]
    + LISTS["LIBRARY_CUDA_SOURCES"]
    + LISTS["LIBRARY_EXACT_HOST_SOURCES"]
    + LISTS["LIBRARY_EXACT_CUDA_SOURCES"],
    "library_cpu_only_form": LISTS["LIBRARY_HOST_SOURCES"] + LISTS["LIBRARY_EXACT_HOST_SOURCES"],
}


@pytest.mark.parametrize("sources", EXTENSIONS.values(), ids=EXTENSIONS.keys())
def test_no_two_sources_compile_to_the_same_object(sources):
    # x.cpp and x.cu in one directory would both compile to x.o.
    objects = [str(Path(source).with_suffix("")) for source in sources]
    assert len(objects) == len(set(objects))
    assert all((ROOT / source).is_file() for source in sources)


def test_every_source_file_is_built():
    built = {source for sources in EXTENSIONS.values() for source in sources}
    on_disk = {str(p.relative_to(ROOT)) for p in (ROOT / "cxx").rglob("*") if p.suffix in (".cpp", ".cu")}
    assert on_disk == built


def test_device_code_registers_in_load_order():
    stems = [Path(s).stem for s in LISTS["CUDA_SOURCES"]]
    assert stems == ["grid_interp_cuda", "mcubes_cuda", "pscan"]


@pytest.mark.skipif(os.environ.get("TESSAVOX_CUDA") != "1", reason="the CUDA form was not required of this build")
def test_module_is_the_cuda_form():
    # The CUDA form launches kernels through the runtime; the CPU-only form never does.
    assert b"cudaLaunchKernel" in Path(tessavox_module.__file__).read_bytes()
    assert tessavox._C.build_info()["form"] == "cuda"


def test_baseline_module_loads_beside_the_current_one(tmp_path):
    # Python hands back the module already loaded under an extension's name,
    # which would make a comparison with the baseline compare the current
    # build with itself.
    import shutil
    import sys

    sys.path.insert(0, str(ROOT / "scripts"))
    try:
        from build_baseline import load_baseline
    finally:
        sys.path.pop(0)
    copy = tmp_path / Path(tessavox_module.__file__).name
    shutil.copy(tessavox_module.__file__, copy)
    baseline = load_baseline(copy)
    assert baseline is not tessavox_module
    assert Path(baseline.__file__) == copy
    vol, points = torch.arange(8.0).reshape(1, 2, 2, 2), torch.tensor([[0.5, 0.5, 0.5]])
    assert baseline.grid_interp_cpu(vol, points).item() == 3.5
