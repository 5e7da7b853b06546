"""Fails when a wheel would need a newer glibc than the README states: a
manylinux tag above the stated floor, or a module symbol bound to a newer
glibc version.

usage: check_wheel_floor.py README WHEEL...
"""

import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

# The README's sentence, which may wrap between any two words.
FLOOR_SENTENCE = re.compile(r"wheels\s+need\s+glibc\s+(\d+)\.(\d+)\s+or\s+later")
# Tags of PEP 513 and 599 stand for these glibc versions.
LEGACY_TAGS = {"manylinux1": (2, 5), "manylinux2010": (2, 12), "manylinux2014": (2, 17)}


def readme_floor(readme):
    floors = {tuple(map(int, m)) for m in FLOOR_SENTENCE.findall(readme.read_text())}
    if len(floors) != 1:
        sys.exit(f"{readme}: expected one glibc floor for the wheels, found {floors}")
    return floors.pop()


def tag_glibc(tag):
    """The glibc version a platform tag such as manylinux_2_17_x86_64 needs."""
    match = re.fullmatch(r"manylinux_(\d+)_(\d+)_\w+", tag)
    if match:
        return int(match.group(1)), int(match.group(2))
    legacy = tag.split("_", 1)[0]
    if legacy not in LEGACY_TAGS:
        sys.exit(f"not a manylinux tag: {tag}")
    return LEGACY_TAGS[legacy]


def module_glibc_versions(wheel):
    """The GLIBC_ versions that the wheel's shared objects bind symbols to."""
    versions = set()
    with tempfile.TemporaryDirectory() as scratch, zipfile.ZipFile(wheel) as archive:
        for name in archive.namelist():
            if ".so" not in Path(name).name:
                continue
            path = archive.extract(name, scratch)
            symbols = subprocess.run(
                ["readelf", "--dyn-syms", "-W", path],
                check=True,
                capture_output=True,
                text=True,
            ).stdout
            for major, minor in re.findall(r"@GLIBC_(\d+)\.(\d+)", symbols):
                versions.add((int(major), int(minor)))
    return versions


def main():
    readme, *wheels = map(Path, sys.argv[1:])
    if not wheels:
        sys.exit(__doc__)
    floor = readme_floor(readme)
    floor_text = "%d.%d" % floor
    failures = []
    for wheel in wheels:
        platform = wheel.stem.split("-")[-1]
        for tag in platform.split("."):
            if tag_glibc(tag) > floor:
                failures.append(f"{wheel.name}: tag {tag} is above glibc {floor_text}")
        for version in sorted(module_glibc_versions(wheel)):
            if version > floor:
                failures.append(f"{wheel.name}: a symbol needs GLIBC_%d.%d" % version)
    if failures:
        sys.exit("\n".join(failures) + f"\nthe README states glibc {floor_text}")
    print(f"{len(wheels)} wheel(s) within the README's glibc {floor_text}")


if __name__ == "__main__":
    main()
