"""Random calls of the exact functions of a form with random shapes (0 and 1
on every axis), layouts, element types, devices and values, and the
invariants every call must keep. test_fuzz.py runs each batch in a child interpreter, so that a
crash fails that test instead of ending the run.

A call either returns what the documentation promises or raises RuntimeError
(TypeError for arguments of the wrong kind); an input that every check
accepts must be served."""

import math

import numpy as np
import torch

import tessavox_emulated

from forms import CPU, FORMS
from references import mcubes_reference
from references.grid_interp_reference import grid_interp_reference

SPECIAL_VALUES = [
    math.nan,
    math.inf,
    -math.inf,
    3e38,
    -3e38,
    1e-40,
    -1e-45,
    0.0,
    -0.0,
    0.5,
    1.0,
    1.000004,
    2**24 + 1.0,
]
SPECIAL_LEVELS = [math.nan, math.inf, -math.inf, 3e38, -3e38, 1e39, 1e-40, 0.0, 0.5, 1.0]
SPECIAL_COORDINATES = [
    math.nan,
    math.inf,
    -math.inf,
    3e38,
    -3e38,
    2.0**31,
    -(2.0**31),
    2147483520.0,
    -2147483648.0,
    2.0**31 - 1,
    1e-40,
    -0.5,
    -1.0,
    1e10,
]
EXTENTS = [0, 1, 1, 2, 2, 3, 4, 5]
OTHER_TYPES = [torch.float64, torch.float16, torch.bfloat16, torch.int32, torch.int64, torch.uint8, torch.bool]


class Case:
    """Draws the parts of one call and remembers whether every check should
    accept it."""

    def __init__(self, rng, form):
        self.rng = rng
        self.form = form
        self.valid = True

    def chance(self, p):
        return self.rng.random() < p

    def values(self, shape, specials):
        """float32 samples: normal, quantised onto a few levels, or mixed with
        non-finite, huge and denormal values."""
        rng = self.rng
        if self.chance(0.3):
            data = rng.choice(np.array([0.0, 0.5, 1.0, 1.000004, 2.0], np.float32), size=shape)
        else:
            data = rng.standard_normal(shape).astype(np.float32)
        mask = rng.random(shape) < rng.choice([0.0, 0.05, 0.3, 1.0])
        data[mask] = rng.choice(np.array(specials, np.float32), size=int(mask.sum()))
        return torch.from_numpy(np.ascontiguousarray(data))

    def layout(self, t):
        """The same values in another memory layout: transposed, strided,
        expanded (each refused unless contiguous), or copied back contiguous."""
        kind = self.rng.integers(8)
        if kind == 0 and t.dim() >= 2:
            dims = [int(d) for d in self.rng.permutation(t.dim())]
            moved = t.permute(*dims).contiguous().permute(*[int(d) for d in np.argsort(dims)])
        elif kind == 1:
            moved = torch.stack([t, torch.full_like(t, math.nan)], dim=-1)[..., 0]
        elif kind == 2 and t.dim() >= 1 and t.shape[0] == 1:
            moved = t.expand(3, *t.shape[1:])
        elif kind == 3 and t.dim() >= 2:
            moved = t.transpose(0, 1).contiguous().transpose(0, 1)
        else:
            return t
        if self.chance(0.3):
            return moved.contiguous()
        self.valid &= moved.is_contiguous()
        return moved

    def element_type(self, t):
        if self.chance(0.1):
            self.valid = False
            return t.to(OTHER_TYPES[self.rng.integers(len(OTHER_TYPES))])
        return t

    def dimensions(self, t, expected):
        if self.chance(0.05):
            self.valid = False
            return t.reshape(-1) if self.chance(0.5) else t.unsqueeze(0)
        assert t.dim() == expected
        return t

    def device(self, t):
        if self.chance(0.03):
            self.valid = False
            return t.to("meta")
        return t

    def points(self, coordinates):
        t = self.form.place(torch.from_numpy(coordinates))
        return self.device(self.dimensions(self.element_type(self.layout(t)), 2))

    def tensor(self, shape, specials):
        # Placed before its layout changes: a copy to another device would
        # make it contiguous.
        t = self.form.place(self.values(shape, specials))
        t = self.element_type(self.layout(t))
        return self.device(self.dimensions(t, len(shape)))

    def level(self):
        if self.chance(0.5):
            return float(self.rng.choice(SPECIAL_LEVELS))
        return float(np.float32(self.rng.standard_normal()))

    def shape(self, rank):
        return tuple(int(self.rng.choice(EXTENTS)) for _ in range(rank))


def call(function, *args):
    """The function's result, or None when it refused the arguments."""
    try:
        return function(*args)
    except (RuntimeError, TypeError) as error:
        assert str(error), "an error without a message"
        return None


def assert_same_floats(actual, expected):
    np.testing.assert_array_equal(np.asarray(actual), np.asarray(expected))
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.asarray(actual)[~nan].view(np.uint32), np.asarray(expected)[~nan].view(np.uint32))


def call_mcubes(case):
    """A random call of the form's marching cubes: the volume, the level and
    the result, None where the arguments were refused as they should be."""
    vol = case.tensor(case.shape(3), SPECIAL_VALUES)
    level = case.level()
    result = call(case.form.mcubes, vol, level)
    assert (result is not None) == case.valid, (vol.dtype, vol.shape, vol.stride(), vol.device)
    return vol, level, result


def check_mcubes_cpu(case):
    vol, level, result = call_mcubes(case)
    if result is None:
        return
    verts, faces = result
    assert verts.dtype == torch.float32 and verts.dim() == 2 and verts.shape[1] == 3
    assert faces.dtype == torch.int32 and faces.dim() == 2 and faces.shape[1] == 3
    # Faces in range and every vertex used: the sorted distinct indices are 0 .. V - 1.
    np.testing.assert_array_equal(np.unique(faces.numpy()), np.arange(len(verts)))
    expected_verts, expected_faces = mcubes_reference.mcubes(vol.numpy(), level)
    assert_same_floats(verts.numpy(), expected_verts)
    np.testing.assert_array_equal(faces.numpy(), expected_faces)


def check_mcubes_cuda(case):
    vol, level, result = call_mcubes(case)
    if result is None:
        return
    verts, faces = (t.cpu() for t in result)
    vol = vol.cpu()
    triangles = len(faces)
    assert verts.dtype == torch.float32 and verts.shape == (3 * triangles, 3)
    assert faces.dtype == torch.int32
    # The cube index of a cell, and so its triangle count, is the CPU's; no
    # surface gives one degenerate triangle at the origin.
    _, cpu_faces = CPU.mcubes(vol, level)
    assert triangles == max(1, len(cpu_faces))
    if len(cpu_faces) == 0:
        assert not verts.any() and faces.tolist() == [[0, 0, 0]]
    else:
        np.testing.assert_array_equal(faces.numpy(), np.arange(3 * triangles).reshape(-1, 3))
    # Every vertex lies on an edge of the volume's cells (or is NaN).
    finite = verts[~verts.isnan().any(dim=1)]
    upper = torch.tensor(vol.shape[::-1], dtype=torch.float32) - 1
    assert ((finite >= 0) & (finite <= upper.clamp(min=0))).all()


def check_grid_interp(case):
    shape = (int(case.rng.choice([0, 1, 1, 2, 3])), *case.shape(3))
    vol = case.tensor(shape, SPECIAL_VALUES)
    Np = int(case.rng.choice([0, 1, 2, 7, 40]))
    columns = int(case.rng.choice([2, 3, 3, 3, 4]))
    # Coordinates over the grid and two samples beyond each side, some special.
    far = np.array([*shape[:0:-1], 1], np.float32)[:columns] + 2
    coordinates = case.rng.uniform(-2, far, size=(Np, columns)).astype(np.float32)
    special = case.rng.random(coordinates.shape) < 0.2
    coordinates[special] = case.rng.choice(np.array(SPECIAL_COORDINATES, np.float32), size=int(special.sum()))
    points = case.points(coordinates)
    C = vol.shape[0] if vol.dim() == 4 else 0
    if case.valid:
        # The sizes that the checks refuse whatever the layout.
        case.valid = columns >= 3 and (C == 0 or Np == 0 or min(vol.shape[1:]) > 0)
    result = call(case.form.grid_interp, vol, points)
    assert (result is not None) == case.valid, (vol.dtype, vol.shape, points.dtype, points.shape, points.stride())
    if result is None:
        return
    assert result.dtype == torch.float32 and result.shape == (Np, C)
    if result.numel() == 0:
        return
    # The device rounds each blend once, the CPU twice.
    expected = grid_interp_reference(vol.cpu().numpy(), points.cpu().numpy(), fused=case.form.runs_device_code)
    assert_same_floats(result.cpu().numpy(), expected)


def check_wrong_kinds(case):
    """Arguments that are no tensor, or a level that is no number."""
    vol = case.form.place(torch.zeros(2, 2, 2))
    for function, args in [
        (case.form.mcubes, (vol, "0.5")),
        (case.form.mcubes, (vol.tolist(), 0.5)),
        (case.form.mcubes, (None, 0.5)),
        (case.form.grid_interp, (vol[None], None)),
        (case.form.grid_interp, (3.0, vol)),
    ]:
        try:
            function(*args)
        except TypeError:
            continue
        raise AssertionError(f"{function.__name__}{tuple(type(a).__name__ for a in args)} did not raise TypeError")


def run(operation, form_name, seed, count):
    """`count` random calls of one operation of a form, drawn from `seed`."""
    (form,) = [form for form in FORMS if form.name == form_name]
    if operation == "grid_interp":
        check = check_grid_interp
    else:
        check = check_mcubes_cuda if form.runs_device_code else check_mcubes_cpu
    rng = np.random.default_rng(seed)
    tessavox_emulated.set_thread_order("shuffle", seed)
    for i in range(count):
        case = Case(rng, form)
        try:
            with np.errstate(all="ignore"):
                check(case)
        except AssertionError as error:
            raise AssertionError(f"{operation} on {form_name}, seed {seed}, case {i}: {error}") from error
    check_wrong_kinds(Case(rng, form))
