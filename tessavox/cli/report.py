"""The lines ``tessavox mesh``, ``tessavox example`` and ``tessavox labels``
print as each step ends, the same for a volume meshed in memory and for a
chunked store."""

from pathlib import Path

from .volume import size_text


def say(line: str) -> None:
    """One line of the report, shown as soon as its step is done."""
    print(line, flush=True)


def xyz(values) -> str:
    """Three numbers as the report gives them: 1, 0.5, 2."""
    return ", ".join(f"{value:g}" for value in values)


def say_mesh(vertices: int, faces: int, level: float, inside: str, where: str) -> None:
    """The counts of the mesh extracted, and ``where`` it was meshed."""
    say(f"mesh     {vertices} vertices, {faces} faces at level {level:g} ({inside} is inside) {where}")


def say_surface(
    faces: int,
    area: float,
    enclosed: float,
    closed: bool,
    inside: str,
    why_none: str | None = None,
    opened_by_decimation: bool = False,
) -> None:
    """The area and enclosed volume of the mesh as written, or why it
    encloses none: it is empty (``why_none`` says why, when known), open, or
    was closed before decimation."""
    if faces == 0:
        say("surface  none" + (f": {why_none}" if why_none else ""))
    elif opened_by_decimation:
        say(
            f"surface  area {area:.6g}; no longer closed: decimation (fast-simplification, which does not keep the "
            "topology) joined parts of the surface, leaving edges of more than two faces, so it encloses no volume"
        )
    elif not closed:
        say(f"surface  area {area:.6g}; open where the object meets the volume's border, so it encloses no volume")
    elif enclosed < 0:
        # A closed surface facing inwards: the object is on the other side.
        other = "above" if inside == "below" else "below"
        say(
            f"surface  area {area:.6g}, enclosed volume {enclosed:.6g} (world units): negative, so the surface "
            f"faces into what it encloses; if the object is where samples are {other} the level, use --inside {other}"
        )
    else:
        say(f"surface  area {area:.6g}, enclosed volume {enclosed:.6g} (world units)")


def say_label(label: int, faces: int, area: float, enclosed: float, closed: bool, meets_border: bool) -> None:
    """One label's mesh: its faces, area, and enclosed volume, or why it encloses none."""
    if closed:
        shape = f"area {area:.6g}, enclosed volume {enclosed:.6g} (world units), closed"
    elif meets_border:
        shape = f"area {area:.6g}; open where the label meets the volume's border, so it encloses no volume"
    else:
        shape = f"area {area:.6g}; not closed (some edges have other than two faces), so it encloses no volume"
    say(f"label    {label}: {faces} faces, {shape}")


def say_written_labels(folder: Path, files: list[Path]) -> None:
    """The label files written into ``folder`` and their size."""
    size = sum(path.stat().st_size for path in files)
    what = files[0].name if len(files) == 1 else f"{len(files)} files label_<id>{files[0].suffix}"
    say(f"wrote    {what} into {folder} ({size_text(size)})")


def say_written(output: Path, extras: list[str]) -> None:
    """The file written, its size, and the ``extras`` it holds (normals, values)."""
    say(f"wrote    {output} ({size_text(output.stat().st_size)}{''.join(f', with {extra}' for extra in extras)})")


def say_times(steps: str, total: float, start_up: str = "") -> None:
    """What each step took (``steps``), the total, and the start-up before it."""
    say(f"time     {steps}; {total:.2f} s in all{start_up}")
