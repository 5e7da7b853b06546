#!/usr/bin/env bash
# Copies a source tree without its build trees and git data, as a fresh
# clone would hold it, so that pip builds in the copy and not in the tree.
#   copy_source_tree.sh SOURCE_DIR DESTINATION
set -euo pipefail
rm -rf "$2"
mkdir -p "$2"
tar -C "$1" --exclude='./build*' --exclude=./.git --exclude=__pycache__ \
  --exclude='*.egg-info' -cf - . | tar -C "$2" -xf -
