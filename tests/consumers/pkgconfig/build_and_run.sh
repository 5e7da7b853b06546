#!/usr/bin/env bash
# Builds the worked example against an installed quantization_kernels_parallel,
# and the linear example against its linear library, each with nothing but
# a C compiler and its pkg-config file, then runs them. The flags must
# carry no OpenMP, and each program must end with one OpenMP runtime mapped.
#   build_and_run.sh PKG_CONFIG_DIR OUTPUT_DIR [CC]
set -euo pipefail
pkg_config_dir=$1
output_dir=$2
compiler=${3:-cc}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$output_dir"
export PKG_CONFIG_PATH=$pkg_config_dir

# build_and_run PACKAGE PROGRAM: PROGRAM.c built with PACKAGE's flags, run.
build_and_run() {
  local package=$1 program=$2 flags
  flags=$(pkg-config --cflags --libs "$package")
  echo "pkg-config $package: $flags"
  if [[ $flags =~ openmp|gomp|-lomp|libomp|iomp ]]; then
    echo "the pkg-config flags of $package carry OpenMP" >&2
    exit 1
  fi
  # pkg-config passes paths on as the file spells them, into the program's
  # RUNPATH too.
  if [[ $flags == */../* || $flags == */./* ]]; then
    echo "the pkg-config flags of $package carry an untidy path" >&2
    exit 1
  fi
  # shellcheck disable=SC2086  # the flags are meant to split into words
  "$compiler" -std=c99 -Wall -Werror "$source_dir/$program.c" \
    "$source_dir/one_openmp_runtime.c" $flags -o "$output_dir/$program"
  "$output_dir/$program"
}

build_and_run quantization_kernels_parallel worked_example
build_and_run quantization_kernels_linear linear_example
