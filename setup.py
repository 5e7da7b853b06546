"""Builds the Python package with the project's own CMake build.

The build step configures CMake in the setuptools build directory, builds the
module target alone and places quantization_kernels_parallel.so inside the
package, where the package's loader looks first. The version comes from
project(... VERSION ...) in CMakeLists.txt, the project's one version number.

Extra CMake configure arguments may be given in QKP_CMAKE_ARGS (for example
-DCMAKE_CXX_COMPILER=clang++); CMAKE_BUILD_PARALLEL_LEVEL sets the jobs.
"""

import os
import re
import shlex
import shutil
import subprocess
from pathlib import Path

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py
from wheel.bdist_wheel import bdist_wheel

ROOT = Path(__file__).resolve().parent
PACKAGE = "quantization_kernels_parallel"
MODULE_FILE_NAME = "quantization_kernels_parallel.so"


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    match = re.search(
        r"project\(\s*quantization_kernels_parallel\b[^)]*?"
        r"\bVERSION\s+([0-9]+\.[0-9]+\.[0-9]+)", text)
    if not match:
        raise RuntimeError("no project(... VERSION x.y.z) in CMakeLists.txt")
    return match.group(1)


def run(command):
    print("+", shlex.join(str(word) for word in command), flush=True)
    subprocess.run(command, check=True)


class BuildPyWithModule(build_py):
    """build_py, then the module built by CMake and the version file."""

    def run(self):
        super().run()
        package_dir = Path(self.build_lib) / PACKAGE
        package_dir.mkdir(parents=True, exist_ok=True)
        shutil.copy2(self.build_cmake_module(), package_dir / MODULE_FILE_NAME)
        (package_dir / "_version.py").write_text(
            '"""Written when the package was built."""\n\n'
            f'version = "{project_version()}"\n', encoding="utf-8")

    def build_cmake_module(self):
        build_temp = Path(self.get_finalized_command("build").build_temp)
        cmake_dir = (build_temp / "cmake").resolve()
        generator = ["-G", "Ninja"] if shutil.which("ninja") else []
        if (cmake_dir / "CMakeCache.txt").exists():
            generator = []  # keep the generator the cache was made with
        run(["cmake", "-S", ROOT, "-B", cmake_dir, *generator,
             "-DCMAKE_BUILD_TYPE=Release", "-DQKP_BUILD_TESTS=OFF",
             "-DQKP_BUILD_BENCHMARKS=OFF", "-DQKP_BUILD_EXAMPLES=OFF",
             *shlex.split(os.environ.get("QKP_CMAKE_ARGS", ""))])
        run(["cmake", "--build", cmake_dir, "--target",
             "quantization_kernels_parallel"])
        return cmake_dir / MODULE_FILE_NAME


class PlatformDistribution(Distribution):
    """Holds a compiled module, so it installs as platform-specific."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """A wheel for this platform but any Python 3: the module is a plain
    shared library loaded through ctypes, not a CPython extension."""

    def get_tag(self):
        _, _, platform = super().get_tag()
        return "py3", "none", platform


setup(
    version=project_version(),
    packages=[PACKAGE],
    package_dir={"": "python"},
    package_data={PACKAGE: ["py.typed"]},
    zip_safe=False,
    distclass=PlatformDistribution,
    cmdclass={"build_py": BuildPyWithModule, "bdist_wheel": PlatformWheel},
    options={"build": {"build_base": "build-python"}},
)
