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

    def tensor(self, t: torch.Tensor) -> torch.Tensor:
        """`t` placed as the device tests hand it to this backend's kernels."""
        return t.to(self.device)


DEVICE_BACKENDS = [Backend("emulated", tessavox_emulated, torch.device("cpu"))]
if torch.cuda.is_available():
    DEVICE_BACKENDS.append(Backend("cuda", tessavox_module, torch.device("cuda")))

device_backends = pytest.mark.parametrize("backend", DEVICE_BACKENDS, ids=lambda b: b.name)
