#!/usr/bin/env bash
# A new user's path: a fresh virtual environment that sees the system's
# packages (NumPy from Debian), `pip install` of the source tree offline,
# then the worked example from a directory outside the tree.
#   pip_install_in_venv.sh PYTHON SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
python=$1
source_dir=$2
work_dir=$3
version=$4
here=$(cd "$(dirname "$0")" && pwd)
unset PYTHONPATH QUANTIZATION_KERNELS_PARALLEL_LIBRARY
export PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1

"$here/copy_source_tree.sh" "$source_dir" "$work_dir/tree"
rm -rf "$work_dir/venv"
"$python" -m venv --system-site-packages "$work_dir/venv"
"$work_dir/venv/bin/pip" install --no-build-isolation --no-index \
  "$work_dir/tree"
mkdir -p "$work_dir/elsewhere"
cd "$work_dir/elsewhere"
"$work_dir/venv/bin/python" "$here/worked_example.py" "$work_dir/venv" \
  "$version"
