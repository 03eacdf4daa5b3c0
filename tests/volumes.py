"""Small volumes shared by the marching-cubes tests."""
import torch


def cube(value_at, others, shape=(2, 2, 2)):
    """A volume of `others` with the samples of the dict `value_at` set."""
    vol = torch.full(shape, others, dtype=torch.float32)
    for index, value in value_at.items():
        vol[index] = value
    return vol
