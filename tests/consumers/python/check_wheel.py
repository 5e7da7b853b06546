"""Builds a wheel of the source tree, checks what it holds and installs it
into a fresh virtual environment, where the worked example must run. Prints
what the module in the wheel links at run time.

    python check_wheel.py SOURCE_DIR WORK_DIR VERSION
"""

import os
import re
import subprocess
import sys
import zipfile
from pathlib import Path

HERE = Path(__file__).resolve().parent
source_dir, work_dir, version = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3]
env = {key: value for key, value in os.environ.items()
       if key not in ("PYTHONPATH", "QUANTIZATION_KERNELS_PARALLEL_LIBRARY")}
env.update(PIP_DISABLE_PIP_VERSION_CHECK="1", PYTHONDONTWRITEBYTECODE="1")


def run(*command, **options):
    print("+", " ".join(map(str, command)), flush=True)
    return subprocess.run(command, check=True, env=env, text=True, **options)


tree, dist = work_dir / "tree", work_dir / "dist"
run(HERE / "copy_source_tree.sh", source_dir, tree)
run(sys.executable, "-m", "pip", "wheel", "--no-build-isolation",
    "--no-index", "--no-deps", "--wheel-dir", dist, tree)

wheels = list(dist.glob("*.whl"))
assert len(wheels) == 1, wheels
wheel = wheels[0]
platform = re.sub(r"[-.]", "_", __import__("sysconfig").get_platform())
assert wheel.name == \
    f"quantization_kernels_parallel-{version}-py3-none-{platform}.whl", wheel
package = "quantization_kernels_parallel"
dist_info = f"{package}-{version}.dist-info"
with zipfile.ZipFile(wheel) as archive:
    names = sorted(archive.namelist())
    expected = sorted([f"{package}/__init__.py", f"{package}/_version.py",
                       f"{package}/py.typed",
                       f"{package}/quantization_kernels_parallel.so",
                       f"{dist_info}/METADATA", f"{dist_info}/WHEEL",
                       f"{dist_info}/top_level.txt", f"{dist_info}/RECORD"])
    assert names == expected, names
    metadata = archive.read(f"{dist_info}/METADATA").decode()
    assert f"\nVersion: {version}\n" in metadata
    assert re.search(r"^Requires-Dist: numpy", metadata, re.M), metadata
    assert "Root-Is-Purelib: false" in archive.read(
        f"{dist_info}/WHEEL").decode()
    module = work_dir / "module.so"
    module.write_bytes(archive.read(f"{package}/quantization_kernels_parallel.so"))

dynamic = run("readelf", "-d", "-W", module, capture_output=True).stdout
needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", dynamic)
assert "RPATH" not in dynamic and "RUNPATH" not in dynamic, dynamic
symbols = run("objdump", "-T", module, capture_output=True).stdout
versions = sorted(set(re.findall(r"\b((?:GLIBC|GLIBCXX|CXXABI|GCC|GOMP|OMP)"
                                 r"_[0-9.]+)\b", symbols)))
print("Note: the module in the wheel needs at run time", ", ".join(needed))
print("      with symbol versions", ", ".join(versions))
print("      A wheel for other machines would have to bundle libhwy and the "
      "OpenMP runtime (auditwheel repair) and be built on an old enough "
      "glibc for a manylinux tag; this one is for machines like this one.")

venv = work_dir / "venv"
run(sys.executable, "-m", "venv", "--system-site-packages", "--clear", venv)
run(venv / "bin" / "pip", "install", "--no-index", wheel)
elsewhere = work_dir / "elsewhere"
elsewhere.mkdir(exist_ok=True)
run(venv / "bin" / "python", HERE / "worked_example.py", venv, version,
    cwd=elsewhere)
