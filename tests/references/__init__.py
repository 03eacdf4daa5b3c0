"""Independent references that the native functions are held to: plain numpy
and torch, written for clarity rather than speed."""
