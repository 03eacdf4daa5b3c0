"""The forms every test runs on: the CPU, the emulated device (the device code
built for the CPU, tessavox_emulated) and a real CUDA device whenever one is
present. Each form knows where its inputs go, its exact functions and the
native functions of the library it runs on."""

from collections.abc import Callable
from dataclasses import dataclass

import pytest
import torch

import tessavox_emulated
import tessavox_module
from tessavox import _native
from tessavox._native import NativeForm


@dataclass(frozen=True)
class Form:
    name: str
    device: torch.device  # where the inputs of its functions live
    mcubes: Callable  # the exact marching cubes: mcubes_cpu or mcubes_cuda
    grid_interp: Callable  # the exact grid interpolation: grid_interp_cpu or grid_interp_cuda
    native: NativeForm  # the library's native functions

    @property
    def runs_device_code(self) -> bool:
        return self.name != "cpu"

    @property
    def guarded(self) -> bool:
        return self.name == "emulated"

    def place(self, t: torch.Tensor) -> torch.Tensor:
        """`t` placed where this form's functions read it. On the emulated
        device a CPU tensor becomes a copy in guarded memory (same sizes and
        strides) between inaccessible pages, so that a kernel that reads or
        writes past it is reported. Tensors on other devices (meta) stay where
        they are, for the checks that refuse them."""
        if t.device.type != "cpu":
            return t
        if self.guarded:
            return tessavox_emulated.guarded_copy(t)
        return t.to(self.device)

    def empty(self, *sizes: int) -> torch.Tensor:
        """An uninitialised float32 tensor where this form reads it. On the
        emulated device its pages are committed only when written, so a huge
        one that no kernel reads costs almost no memory."""
        if self.guarded:
            return tessavox_emulated.guarded_empty(sizes)
        return torch.empty(sizes, device=self.device)


CPU = Form("cpu", torch.device("cpu"), tessavox_module.mcubes_cpu, tessavox_module.grid_interp_cpu, _native.CPU)
EMULATED = Form(
    "emulated",
    torch.device("cpu"),
    tessavox_emulated.mcubes_cuda,
    tessavox_emulated.grid_interp_cuda,
    _native.emulated(),
)
FORMS = [CPU, EMULATED]
if torch.cuda.is_available():
    FORMS.append(
        Form("cuda", torch.device("cuda"), tessavox_module.mcubes_cuda, tessavox_module.grid_interp_cuda, _native.CUDA)
    )
DEVICE_FORMS = [form for form in FORMS if form.runs_device_code]
# The forms whose inputs are in host memory, where a file can be mapped.
HOST_FORMS = [form for form in FORMS if form.device.type == "cpu"]


def over(forms):
    """Parametrizes a test's `form` argument over `forms`, named by their names."""
    return pytest.mark.parametrize("form", forms, ids=lambda form: form.name)


every_form = over(FORMS)
device_forms = over(DEVICE_FORMS)
