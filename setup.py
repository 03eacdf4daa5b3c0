"""Build of the tessavox extensions.

tessavox_module is built in its CUDA form when a CUDA toolkit (nvcc) and a
CUDA build of torch are both present, and in its CPU-only form otherwise; no
GPU is needed to build either. Environment variables:

  TESSAVOX_CUDA=1 / 0     force the CUDA form / the CPU-only form
  TESSAVOX_EMULATED=1     also build tessavox_emulated, the test build that
                          runs the CUDA sources on the CPU
  TORCH_CUDA_ARCH_LIST    GPU architectures to embed (default: see below)
  TESSAVOX_SANITIZE=1     compile and link the host code with AddressSanitizer
                          and UndefinedBehaviorSanitizer (CPU-only form and the
                          emulated build; see scripts/test.sh --sanitize)

The library's own module, tessavox._C, is built beside it in the same form.
The torch version it is compiled against is recorded in tessavox/_built_with.py,
which `import tessavox` compares with the running torch before any native
module loads.
"""

import json
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path


def _locate_cuda_home():
    # torch guesses CUDA_HOME from the nvcc on PATH; a wrapper script in
    # /usr/local/bin would make it guess /usr/local, which holds no headers.
    if os.environ.get("CUDA_HOME") or os.environ.get("CUDA_PATH"):
        return
    nvcc = shutil.which("nvcc")
    candidates = [Path(nvcc).resolve().parent.parent] if nvcc else []
    candidates.append(Path("/usr/local/cuda"))
    for home in candidates:
        if (home / "include" / "cuda_runtime.h").is_file():
            os.environ["CUDA_HOME"] = str(home)
            return


_locate_cuda_home()

import torch  # noqa: E402
from setuptools import setup  # noqa: E402
from torch.utils.cpp_extension import (  # noqa: E402
    CUDA_HOME,
    BuildExtension,
    CppExtension,
    CUDAExtension,
)

WINDOWS = sys.platform == "win32"

# Host code rounds every product on its own: no contraction into fused
# multiply-adds.
# Without debug information, which Python's own compile flags ask for: it
# made the host compiler take half as long again. The sanitizer build keeps it.
HOST_FLAGS = ["/O2", "/fp:precise"] if WINDOWS else ["-O3", "-ffp-contract=off", "-g0"]
# The library's CPU loops run on at::parallel_for, which torch builds on
# OpenMP in a header: without the flag they would silently run on one thread.
OPENMP_FLAGS = ["/openmp"] if WINDOWS else ["-fopenmp"]
# Device code fuses exactly where the source calls fma()/fmaf() and nowhere else.
NVCC_FLAGS = ["-O3", "--fmad=false", "-Xcompiler", "/fp:precise" if WINDOWS else "-ffp-contract=off"]

# Architectures of the Linux release build; portable code (PTX) for 5.2 and 6.1.
RELEASE_ARCHS = ["5.2", "6.0", "6.1", "7.5", "8.0", "8.6", "8.9"]
RELEASE_PTX = {"5.2", "6.1"}

# Build times measured on a quiet 2-core machine (docs/building.md), for the
# estimate printed while building: in a fresh clone, the CPU-only form took
# 1.2 min and 2.0 with the emulated build; the CUDA form for 7.5 with the
# emulated build took 3.05 min, so its CUDA units take 1.0; the default four
# architectures took 4.1 min, so each further one adds 0.35.
HOST_BUILD_MINUTES = 1.2
EMULATED_BUILD_MINUTES = 0.8
CUDA_FIRST_ARCH_BUILD_MINUTES = 1.0
CUDA_MORE_ARCH_BUILD_MINUTES = 0.35
# The sanitizers' instrumentation, and the debug information kept for their
# reports: the CPU-only form with the emulated build took 4.85 min with them.
SANITIZE_BUILD_FACTOR = 2.4

HOST_SOURCES = ["cxx/mcubes.cpp", "cxx/mcubes_cpu.cpp", "cxx/grid_interp_cpu.cpp"]
# Device code is registered in this order at load time.
CUDA_SOURCES = ["cxx/grid_interp_cuda.cu", "cxx/mcubes_cuda.cu", "cxx/pscan.cu"]
# tessavox._C: the library's bindings and one folder per operation.
LIBRARY_HOST_SOURCES = [
    "cxx/library/ext.cpp",
    "cxx/library/build_info.cpp",
    "cxx/library/marching_cubes/marching_cubes_cpu.cpp",
    "cxx/library/grid_interp/grid_interp_forward_cpu.cpp",
    "cxx/library/grid_interp/grid_interp_backward_cpu.cpp",
    "cxx/library/merge_vertices/merge_vertices.cpp",
    "cxx/library/mesh_components/mesh_components.cpp",
    "cxx/library/vertex_normals/vertex_normals_cpu.cpp",
    "cxx/library/labels/label_surfaces_cpu.cpp",
]
LIBRARY_CUDA_SOURCES = [
    "cxx/library/marching_cubes/marching_cubes_cuda.cu",
    "cxx/library/grid_interp/grid_interp_forward_cuda.cu",
    "cxx/library/grid_interp/grid_interp_backward_cuda.cu",
    "cxx/library/vertex_normals/vertex_normals_cuda.cu",
    "cxx/library/labels/label_surfaces_cuda.cu",
]
# The library's grid interpolation runs the exact forward for its default
# options, so tessavox._C holds a copy of it.
LIBRARY_EXACT_HOST_SOURCES = ["cxx/grid_interp_cpu.cpp"]
LIBRARY_EXACT_CUDA_SOURCES = ["cxx/grid_interp_cuda.cu"]
# tessavox_emulated: its bindings and probes and the stand-in for the CUDA
# runtime. Every CUDA source above is compiled into it as well, by the host
# compiler, through a generated unit that includes it (_emulated_units).
EMULATED_SOURCES = [
    "cxx/emulated_module/module.cpp",
    "cxx/emulated_module/layer_probes.cpp",
    "cxx/emulated_module/guarded_tensors.cpp",
    "cxx/emulator/runtime.cpp",
    "cxx/emulator/scheduler.cpp",
    "cxx/emulator/fibers.cpp",
    "cxx/emulator/shared_checks.cpp",
    "cxx/emulator/guarded_memory.cpp",
    "cxx/emulator/faults.cpp",
]

ROOT = Path(__file__).resolve().parent
GENERATED = ROOT / "build" / "generated"


def _flag(name):
    value = os.environ.get(name)
    if value not in (None, "", "0", "1"):
        sys.exit(f"{name} must be 0 or 1, got {value!r}")
    return None if value in (None, "") else value == "1"


def _sanitizer_flags():
    """(compile flags, link flags) of the sanitizer build, or none."""
    if not _flag("TESSAVOX_SANITIZE"):
        return [], []
    if WINDOWS:
        sys.exit("TESSAVOX_SANITIZE=1 is supported with gcc and clang only")
    # Any finding ends the process, so that a test run fails on it. A float
    # converted to an integer that cannot hold it is undefined too.
    sanitizers = ["-fsanitize=address,undefined,float-cast-overflow", "-fno-sanitize-recover=all"]
    return sanitizers + ["-fno-omit-frame-pointer", "-g"], sanitizers


def _nvcc():
    return os.path.join(CUDA_HOME, "bin", "nvcc.exe" if WINDOWS else "nvcc") if CUDA_HOME else None


def _cuda_unavailable_reason():
    """Why the CUDA form cannot be built here, or None when it can."""
    if torch.version.cuda is None:
        return f"torch {torch.__version__} is a CPU-only build"
    if _nvcc() is None or not os.path.isfile(_nvcc()):
        return "no CUDA toolkit found (nvcc; set CUDA_HOME)"
    return None


def _build_cuda():
    """(build the CUDA form?, why not when not)"""
    reason = _cuda_unavailable_reason()
    forced = _flag("TESSAVOX_CUDA")
    if forced and reason:
        sys.exit(f"TESSAVOX_CUDA=1 cannot be honoured: {reason}")
    if forced is False:
        return False, "TESSAVOX_CUDA=0 was set"
    return reason is None, reason


def _write_build_header(form, detail):
    """What tessavox._C reports about its build (`tessavox info`)."""
    text = (
        "#pragma once\n"
        f"#define TESSAVOX_BUILD_FORM {json.dumps(form)}\n"
        f"#define TESSAVOX_BUILD_DETAIL {json.dumps(detail)}\n"
    )
    _write_generated(GENERATED / "tessavox_build.h", text)
    return str(GENERATED)


def _write_generated(path, text):
    """Writes a generated file, leaving it untouched (and so not rebuilt) when
    its text has not changed."""
    path.parent.mkdir(parents=True, exist_ok=True)
    if not path.is_file() or path.read_text() != text:
        path.write_text(text)


def _record_torch_version():
    """tessavox/_built_with.py: the torch the extensions are compiled against.
    An extension loaded by another torch can crash on load, so the package
    checks this before loading one."""
    text = (
        '"""Written by setup.py: the torch version the native modules were built against."""\n\n'
        f"TORCH_VERSION = {json.dumps(torch.__version__)}\n"
    )
    _write_generated(ROOT / "tessavox" / "_built_with.py", text)


def _units_including(sources, folder, suffix):
    """One unit per source that includes it, at the source's own path under
    build/generated/<folder>, so that a source compiled into two modules, or
    by two compilers, has an object file for each."""
    units = []
    for source in sources:
        unit = GENERATED / folder / Path(source).with_suffix(suffix)
        included = os.path.relpath(ROOT / source, unit.parent).replace(os.sep, "/")
        _write_generated(unit, f'#include "{included}"\n')
        units.append(str(unit.relative_to(ROOT)))
    return units


def _emulated_units():
    """The CUDA sources for the host compiler, which takes no .cu files."""
    return _units_including(CUDA_SOURCES + LIBRARY_CUDA_SOURCES, "emulated", ".cpp")


def _default_arch_list():
    """The release architectures that the installed nvcc can still target,
    with portable code for the release PTX targets (or the lowest one left)."""
    listed = subprocess.run([_nvcc(), "--list-gpu-arch"], capture_output=True, text=True).stdout
    supported = {f"{m[:-1]}.{m[-1]}" for m in re.findall(r"compute_(\d+)", listed)}
    archs = [a for a in RELEASE_ARCHS if a in supported]
    if not archs:
        sys.exit(f"nvcc at {_nvcc()} targets none of {RELEASE_ARCHS}; set TORCH_CUDA_ARCH_LIST")
    ptx = {a for a in RELEASE_PTX if a in supported} or {archs[0]}
    return ";".join(a + "+PTX" if a in ptx else a for a in archs)


def _duration_estimate(archs):
    """About how long the build takes with two cores (measured on two), to
    tell the user while it runs."""
    minutes = HOST_BUILD_MINUTES
    if archs:
        count = len(archs.replace(",", ";").split(";"))
        minutes += CUDA_FIRST_ARCH_BUILD_MINUTES + CUDA_MORE_ARCH_BUILD_MINUTES * (count - 1)
    if _flag("TESSAVOX_EMULATED"):
        minutes += EMULATED_BUILD_MINUTES
    if _flag("TESSAVOX_SANITIZE"):
        minutes *= SANITIZE_BUILD_FACTOR
    return f"about {max(1, round(minutes))} min with 2 cores"


def _extensions():
    cuda, reason = _build_cuda()
    emulated = " and tessavox_emulated" if _flag("TESSAVOX_EMULATED") else ""
    sanitize_flags, sanitize_link = _sanitizer_flags()
    if cuda and sanitize_flags:
        sys.exit("TESSAVOX_SANITIZE=1 builds the CPU-only form: set TESSAVOX_CUDA=0")
    host_flags = HOST_FLAGS + sanitize_flags
    if cuda:
        os.environ.setdefault("TORCH_CUDA_ARCH_LIST", _default_arch_list())
        archs = os.environ["TORCH_CUDA_ARCH_LIST"]
        print(f"tessavox: CUDA form for {archs}{emulated}, {_duration_estimate(archs)}")
        include = _write_build_header("cuda", archs)
        flags = {"cxx": HOST_FLAGS, "nvcc": NVCC_FLAGS}
        module = CUDAExtension("tessavox_module", HOST_SOURCES + CUDA_SOURCES, extra_compile_args=flags)
        library = CUDAExtension(
            "tessavox._C",
            LIBRARY_HOST_SOURCES
            + LIBRARY_CUDA_SOURCES
            + _units_including(LIBRARY_EXACT_HOST_SOURCES, "library", ".cpp")
            + _units_including(LIBRARY_EXACT_CUDA_SOURCES, "library", ".cu"),
            include_dirs=[include],
            define_macros=[("WITH_CUDA", "1")],
            extra_compile_args={"cxx": HOST_FLAGS + OPENMP_FLAGS, "nvcc": NVCC_FLAGS},
            extra_link_args=[] if WINDOWS else OPENMP_FLAGS,
        )
    else:
        print(f"tessavox: CPU-only form ({reason}){emulated}, {_duration_estimate(None)}")
        include = _write_build_header("cpu", reason)
        module = CppExtension(
            "tessavox_module",
            HOST_SOURCES + ["cxx/cuda_unavailable.cpp"],
            extra_compile_args=host_flags,
            extra_link_args=sanitize_link,
        )
        library = CppExtension(
            "tessavox._C",
            LIBRARY_HOST_SOURCES + _units_including(LIBRARY_EXACT_HOST_SOURCES, "library", ".cpp"),
            include_dirs=[include],
            extra_compile_args=host_flags + OPENMP_FLAGS,
            extra_link_args=sanitize_link + ([] if WINDOWS else OPENMP_FLAGS),
        )
    extensions = [module, library]
    if _flag("TESSAVOX_EMULATED"):
        extensions.append(
            CppExtension(
                "tessavox_emulated",
                EMULATED_SOURCES + _emulated_units(),
                define_macros=[("TESSAVOX_EMULATED", "1")],
                extra_compile_args=host_flags,
                extra_link_args=sanitize_link,
            )
        )
    return extensions


_record_torch_version()
setup(ext_modules=_extensions(), cmdclass={"build_ext": BuildExtension})
