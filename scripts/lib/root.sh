# shellcheck shell=bash
# Copies of a pristine Debian root to run commands in with chroot: the
# copy, what it mounts, a clean environment, and its removal. Sourced by
# the scripts that test in fresh roots; they need root.

# pip in a root trusts the certificates this machine trusts (a local
# proxy's, say), as it takes this machine's mirror.
root_certificates=/etc/ssl/certs/qkp-host-certificates.crt

# Every copy made, for root_unmount_all and root_remove_all.
root_copies=()

# root_fresh_copy PRISTINE COPY: COPY anew from PRISTINE, with this
# machine's resolver and certificates.
root_fresh_copy() {
  local pristine=$1 copy=$2
  root_remove "$copy"
  cp -a "$pristine" "$copy"
  cp /etc/resolv.conf "$copy/etc/resolv.conf"
  mkdir -p "$copy${root_certificates%/*}"
  cp "${SSL_CERT_FILE:-/etc/ssl/certs/ca-certificates.crt}" "$copy$root_certificates"
  root_copies+=("$copy")
}

# The root a test runs in: root_fresh_run_copy sets it, in_run uses it.
run=

# root_fresh_run_copy SUITE ARCH DIR NAME: run=DIR/SUITE-ARCH.NAME, copied
# afresh from the pristine root DIR/SUITE-ARCH that scripts/debian-root
# makes once.
root_fresh_run_copy() {
  local pristine=$3/$1-$2
  scripts/debian-root "$1" "$2" "$pristine"
  run=$pristine.$4
  root_fresh_copy "$pristine" "$run"
}

# root_mount ROOT DIR MOUNT_ARGUMENT...: mounts at DIR inside ROOT.
root_mount() {
  local target=$1$2
  shift 2
  mkdir -p "$target"
  mount "$@" "$target"
}

# root_mount_proc_and_dev ROOT: /proc of its own, this machine's /dev.
root_mount_proc_and_dev() {
  root_mount "$1" /proc -t proc proc
  root_mount "$1" /dev --bind /dev
}

# root_unmount ROOT: whatever is mounted inside ROOT, innermost first.
root_unmount() {
  local root
  root=$(realpath -m "$1")
  awk -v prefix="$root/" 'index($2, prefix) == 1 { print $2 }' /proc/self/mounts |
    sort -r | while IFS= read -r mount; do umount "$mount"; done
}

# root_remove ROOT: unmounted, then removed.
root_remove() {
  [[ -d $1 ]] || return 0
  root_unmount "$1"
  rm -rf --one-file-system "$1"
}

# For a trap on EXIT: the copies unmounted (and kept), or removed.
root_unmount_all() {
  local copy
  for copy in "${root_copies[@]}"; do root_unmount "$copy"; done
}
root_remove_all() {
  local copy
  for copy in "${root_copies[@]}"; do root_remove "$copy"; done
}

# root_run ROOT COMMAND...: COMMAND in ROOT with a clean environment, the
# build and test parallelism passed on when set.
root_run() {
  local root=$1 name
  shift
  local environment=(PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8
    DEBIAN_FRONTEND=noninteractive "PIP_CERT=$root_certificates")
  for name in CMAKE_BUILD_PARALLEL_LEVEL CTEST_PARALLEL_LEVEL; do
    [[ -z ${!name:-} ]] || environment+=("$name=${!name}")
  done
  chroot "$root" env -i "${environment[@]}" "$@"
}

# in_run COMMAND...: root_run in $run.
in_run() { root_run "$run" "$@"; }
