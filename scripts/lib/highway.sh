# shellcheck shell=bash
# Builds Debian's Highway source (the version that libhwy-dev ships, with
# Debian's patches) and installs it into a prefix, for the builds that
# cannot use the system's libhwy-dev. Sourced after apt.sh, whose
# apt_get_source fetches the source (dpkg-dev unpacks it).
#   build_debian_highway WORK_DIR PREFIX [CMAKE_ARG...]
# WORK_DIR/src holds the source, WORK_DIR/apt-source apt's lists for it,
# WORK_DIR/highway-build the build.
build_debian_highway() {
  local work=$1 prefix=$2 found
  shift 2
  mkdir -p "$work/src"
  if ! compgen -G "$work/src/highway-*/CMakeLists.txt" >/dev/null; then
    apt_get_source "$work/apt-source" "$work/src" -qq highway >/dev/null
  fi
  found=$(compgen -G "$work/src/highway-*/CMakeLists.txt" | head -n 1)
  cmake -S "$(dirname "$found")" -B "$work/highway-build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DBUILD_TESTING=OFF -DHWY_ENABLE_TESTS=OFF -DHWY_ENABLE_EXAMPLES=OFF \
    -DHWY_ENABLE_CONTRIB=OFF -DHWY_WARNINGS_ARE_ERRORS=OFF "$@" >/dev/null
  cmake --build "$work/highway-build" --target install >/dev/null
}
