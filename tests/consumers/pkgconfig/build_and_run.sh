#!/usr/bin/env bash
# Builds the worked example against an installed quantization_kernels_parallel
# with nothing but the compiler and pkg-config, then runs it.
#   build_and_run.sh PKG_CONFIG_DIR OUTPUT_DIR
set -euo pipefail
pkg_config_dir=$1
output_dir=$2
source_dir=$(cd "$(dirname "$0")/.." && pwd)

mkdir -p "$output_dir"
export PKG_CONFIG_PATH=$pkg_config_dir
# shellcheck disable=SC2046  # the flags are meant to split into words
cc -std=c99 -Wall -Werror "$source_dir/worked_example.c" \
  $(pkg-config --cflags --libs quantization_kernels_parallel) \
  -o "$output_dir/worked_example"
"$output_dir/worked_example"
