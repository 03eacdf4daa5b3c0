"""``tessavox info``: what is installed and what it can use."""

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
    lines.append(f"optional         {_optional_packages()}")
    return lines


def _optional_packages():
    packages = {
        "nibabel": "NIfTI",
        "tifffile": "TIFF",
        "SimpleITK": "MetaImage, NRRD, DICOM",
        "vtk": "previews",
        "matplotlib": "previews without VTK",
    }
    return ", ".join(f"{name} {_version(name)} ({use})" for name, use in packages.items())


def print_info() -> None:
    print("\n".join(info_lines()))
