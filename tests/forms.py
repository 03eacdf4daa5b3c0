"""Where the CUDA entry points run in tests: the emulated build always (its
device is the CPU), and a real CUDA device whenever one is present."""
from typing import NamedTuple

import pytest
import torch

import tessavox_emulated
import tessavox_module


class Backend(NamedTuple):
    name: str
    module: object
    device: torch.device

    @property
    def emulated(self) -> bool:
        return self.module is tessavox_emulated

    def tensor(self, t: torch.Tensor) -> torch.Tensor:
        """`t` placed as the device tests hand it to this backend's kernels. On
        the emulated device a CPU tensor becomes a copy in guarded memory (same
        sizes and strides) between inaccessible pages, so that a kernel that
        reads or writes past it is reported."""
        if self.emulated and t.device.type == "cpu":
            return tessavox_emulated.guarded_copy(t)
        return t.to(self.device)

    def empty(self, *sizes: int) -> torch.Tensor:
        """An uninitialised float32 tensor on this backend's device. On the
        emulated device its pages are committed only when written, so a huge
        one that no kernel reads costs almost no memory."""
        if self.emulated:
            return tessavox_emulated.guarded_empty(sizes)
        return torch.empty(sizes, device=self.device)


DEVICE_BACKENDS = [Backend("emulated", tessavox_emulated, torch.device("cpu"))]
if torch.cuda.is_available():
    DEVICE_BACKENDS.append(Backend("cuda", tessavox_module, torch.device("cuda")))

device_backends = pytest.mark.parametrize("backend", DEVICE_BACKENDS, ids=lambda b: b.name)
