# shellcheck shell=bash
# apt-get for the scripts that install Debian packages, sourced by them:
# as root, or through sudo; waiting up to 15 minutes for a lock that
# another apt or dpkg holds; the package lists updated at most once per
# run; only what is missing installed.

apt_lock_wait_seconds=900
apt_as_root=()
[[ $(id -u) -eq 0 ]] || apt_as_root=(sudo)
apt_lists_updated=0

apt_get() {
  DEBIAN_FRONTEND=noninteractive "${apt_as_root[@]}" apt-get \
    -o DPkg::Lock::Timeout=$apt_lock_wait_seconds "$@"
}

# dpkg itself and apt-get update do not wait for a held lock: retry them
# while the failure names a lock.
retry_while_locked() {
  local deadline=$((SECONDS + apt_lock_wait_seconds)) output
  until output=$("$@" 2>&1); do
    if [[ $output != *lock* ]] || ((SECONDS > deadline)); then
      printf '%s\n' "$output" >&2
      return 1
    fi
    sleep 5
  done
  [[ -z $output ]] || printf '%s\n' "$output"
}

apt_update_once() {
  ((apt_lists_updated)) && return
  retry_while_locked apt_get update -qq
  apt_lists_updated=1
}

# Whether PACKAGE (NAME, NAME:ARCH or NAME=VERSION) is installed.
apt_installed() {
  dpkg-query -W -f='${Status}' "${1%%=*}" 2>/dev/null |
    grep -q "install ok installed"
}

# The PACKAGEs that are not installed, one a line.
apt_missing() {
  local package
  for package in "$@"; do
    apt_installed "$package" || echo "$package"
  done
}

# Installs those of the PACKAGEs that are missing: one line before, one
# after, and apt's transcript only when the install fails.
apt_install_missing() {
  local missing log
  mapfile -t missing < <(apt_missing "$@")
  ((${#missing[@]})) || return 0
  echo "installing: ${missing[*]}"
  apt_update_once
  log=$(mktemp)
  if ! apt_get install -y -qq --no-install-recommends "${missing[@]}" >"$log" 2>&1; then
    cat "$log" >&2
    rm -f "$log"
    return 1
  fi
  rm -f "$log"
  echo "installed ${#missing[@]} packages"
}

# The URI of the first Debian archive (not its security archive) that apt
# on this machine reads, in either source format; nothing when there is
# none.
apt_mirror() {
  local uris
  uris=$(
    cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list \
      /etc/apt/sources.list.d/*.list 2>/dev/null |
      sed -nE -e 's/^URIs:[[:space:]]*//p' \
        -e 's/^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]+).*/\2/p' || true
  )
  tr ' ' '\n' <<<"$uris" | grep -v -- '-security' | grep '/debian/*$' | head -n 1 || true
}

# `apt-get source ARG...` in DIR, from the Debian archive in this
# machine's apt sources (apt_mirror), through a sources list, package lists
# and caches of its own in STATE_DIR: the machine's apt sources and lists
# stay as they are, and neither root nor a lock of the machine's apt is
# needed. The lists are updated once per run.
#   apt_get_source STATE_DIR DIR ARG...
apt_source_lists_updated=0
apt_get_source() {
  local state dir=$2
  state=$(realpath -m "$1")
  shift 2
  local options=(-o Dir::Etc::SourceList="$state/sources.list"
    -o Dir::Etc::SourceParts="$state/sources.list.d"
    -o Dir::State::Lists="$state/lists" -o Dir::Cache="$state/cache"
    -o APT::Sandbox::User="$(id -un)")
  if ((!apt_source_lists_updated)); then
    apt_write_source_list "$state" || return 1
    apt-get "${options[@]}" update -qq || return 1
    apt_source_lists_updated=1
  fi
  (cd "$dir" && apt-get "${options[@]}" source "$@")
}

# STATE_DIR/sources.list for apt_get_source: deb-src lines of this
# release, and of its -updates suite where the machine's sources name it.
apt_write_source_list() {
  local state=$1 codename mirror suites suite signed_by=
  codename=$(sed -n 's/^VERSION_CODENAME=//p' /etc/os-release)
  mirror=$(apt_mirror)
  if [[ -z $mirror || -z $codename ]]; then
    echo "no Debian archive or release name in this machine's apt sources" >&2
    return 1
  fi
  suites=$codename
  if grep -qsw -- "$codename-updates" /etc/apt/sources.list \
    /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; then
    suites+=" $codename-updates"
  fi
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [[ ! -e $keyring ]] || signed_by="[signed-by=$keyring] "
  mkdir -p "$state/sources.list.d" "$state/lists/partial" "$state/cache/archives/partial"
  for suite in $suites; do
    echo "deb-src $signed_by$mirror $suite main"
  done >"$state/sources.list"
}
