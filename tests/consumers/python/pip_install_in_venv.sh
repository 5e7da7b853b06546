#!/usr/bin/env bash
# A new user's path: a fresh virtual environment that sees the system's
# packages (NumPy and PyTorch from Debian), `pip install` of a copy of the
# source tree (MODE install) or `pip install -e` of it (MODE editable), then
# the worked example from a directory outside the tree.
#   pip_install_in_venv.sh MODE PYTHON SOURCE_DIR WORK_DIR VERSION
set -euo pipefail
mode=$1
python=$2
source_dir=$3
work_dir=$4
version=$5
here=$(cd "$(dirname "$0")" && pwd)
unset PYTHONPATH QUANTIZATION_KERNELS_PARALLEL_LIBRARY QUANTIZATION_KERNELS_LINEAR_LIBRARY
export PIP_DISABLE_PIP_VERSION_CHECK=1 PYTHONDONTWRITEBYTECODE=1

tree=$work_dir/tree
venv=$work_dir/venv
"$here/copy_source_tree.sh" "$source_dir" "$tree"
rm -rf "$venv"
"$python" -m venv --system-site-packages "$venv"
if [[ $mode == editable ]]; then
  "$venv/bin/pip" install -e "$tree"
  package_root=$tree
else
  "$venv/bin/pip" install "$tree"
  package_root=$venv
fi
mkdir -p "$work_dir/elsewhere"
cd "$work_dir/elsewhere"
"$venv/bin/python" "$here/worked_example.py" "$package_root" "$venv" "$version"
