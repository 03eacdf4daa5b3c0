"""``tessavox info``: what is installed and what it can use."""

import importlib
import sys
from importlib import metadata

import torch

import tessavox
import tessavox._C
import tessavox_module


def _version(distribution):
    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return "not installed"


def _form(build):
    if build["form"] == "cuda":
        return f"CUDA form, runtime {build['cuda_runtime']}, device code for {build['cuda_architectures']}"
    return f"CPU-only form ({build['cpu_only_reason']})"


def info_lines() -> list[str]:
    """The summary, one line per fact."""
    build = tessavox._C.build_info()
    lines = [
        f"tessavox         {_version('tessavox')} ({tessavox.__path__[0]})".replace("not installed", "source tree"),
        f"python           {sys.version.split()[0]}",
        f"torch            {torch.__version__}, CUDA {torch.version.cuda or 'none'} "
        f"(extensions built against torch {build['torch']})",
        # Both native modules are built by one setup.py run, always in the same form.
        f"tessavox._C      {_form(build)}",
        f"tessavox_module  {_form(build)} ({tessavox_module.__file__})",
    ]
    if torch.cuda.is_available():
        for index in range(torch.cuda.device_count()):
            properties = torch.cuda.get_device_properties(index)
            lines.append(
                f"cuda:{index}           {properties.name}, compute capability "
                f"{properties.major}.{properties.minor}, {properties.total_memory / 2**30:.1f} GiB"
            )
    else:
        lines.append("CUDA devices     none visible")
    lines.append(f"CPU threads      {torch.get_num_threads()} (torch.get_num_threads; --threads N to change)")
    lines.extend(_optional_package_line(*package) for package in OPTIONAL_PACKAGES)
    return lines


# distribution, the module tessavox imports, what it is for, the extra of tessavox that installs it
OPTIONAL_PACKAGES = [
    ("nibabel", "nibabel", "NIfTI, MGH and MINC volumes", "io"),
    ("h5py", "h5py", "MINC 2 volumes", "io"),
    ("tifffile", "tifffile", "TIFF stacks", "io"),
    ("SimpleITK", "SimpleITK", "MetaImage, NRRD and DICOM volumes", "io"),
    ("vtk", "vtkmodules.vtkRenderingOpenGL2", "previews", "preview"),
    ("matplotlib", "matplotlib", "previews without VTK", None),
    ("scipy", "scipy.sparse", "smoothing", "mesh"),
    ("fast-simplification", "fast_simplification", "decimation", "mesh"),
    ("dask", "dask.array", "chunked volumes", "distributed"),
    ("distributed", "distributed", "Dask clusters (--scheduler)", "distributed"),
    ("zarr", "zarr", "zarr stores", "distributed"),
]


def _optional_package_line(distribution, module, use, extra):
    """One line: the version, "not installed", or why the import fails. Any
    exception counts: a package built for another numpy or a Dask peer of
    another release fails in its own way, and the other lines must still print."""
    label = f"{distribution:<16} "
    try:
        importlib.import_module(module)
    except Exception as error:
        if isinstance(error, ModuleNotFoundError) and error.name == module.split(".")[0]:
            install = f"the {extra} extra" if extra else f"pip install {distribution}"
            return f"{label}not installed, for {use} ({install})"
        return f"{label}{_version(distribution)}, but importing {module} fails: {_one_line(error)}"
    return f"{label}{_version(distribution)}, for {use}"


def _one_line(error):
    text = " ".join(str(error).split())
    return f"{type(error).__name__}: {text}" if text else type(error).__name__


def print_info() -> None:
    print("\n".join(info_lines()))
