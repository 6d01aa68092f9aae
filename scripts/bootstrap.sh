#!/usr/bin/env bash
# Installs every Debian package that building and testing need.
#
# Idempotent: when every package is installed it only asks dpkg once and exits, so a second
# run takes well under a second. Works as root, or as a user with sudo (also run as
# `sudo scripts/bootstrap.sh`). Prints nothing when there is nothing to do.
#   scripts/bootstrap.sh           what building and testing need (scripts/test.sh runs this)
#   scripts/bootstrap.sh --bench   that, and what the hand-run benchmarks add: wrk, and an
#                                  nginx binary in build/tools/nginx (scripts/bench_dashboard.sh)
set -euo pipefail

bench=0
case "${1:-}" in
  "") ;;
  --bench) bench=1 ;;
  *)
    echo "usage: scripts/bootstrap.sh [--bench]" >&2
    exit 2
    ;;
esac

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev clang-format clang-tidy clang-tidy-16
  nlohmann-json3-dev libcli11-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev libboost-dev
  libpcre2-dev libtomlplusplus-dev libyaml-cpp-dev libacl1-dev libattr1-dev acl attr
  libgtest-dev libgmock-dev libbenchmark-dev
  openssl curl python3 python3-yaml procps util-linux systemd hyperfine
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-webchannel-dev
  qt6-qpa-plugins libqt6svg6 fonts-dejavu-core
  xvfb xauth dbus xdotool x11-utils python3-dbus python3-gi python3-websocket minisign
  chromium fonts-jetbrains-mono python3-fonttools python3-brotli
)
# Node and npm run the test peers (scripts/npm_peers.sh). A machine that already has both
# commands, from Debian or from another Node build that bundles npm, keeps them: Debian's
# npm conflicts with such builds.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  packages+=(nodejs npm)
fi

# With --bench: wrk, and the libraries of the unpacked nginx binary (see below), which nothing
# else pulls in as that nginx is not installed.
if [ "$bench" = 1 ]; then
  packages+=(wrk libc6 libcrypt1 libpcre2-8-0 libssl3 zlib1g)
fi

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "bootstrap: this script needs a Debian-based system (dpkg-query not found)" >&2
  exit 1
fi

# One dpkg query for all packages; unknown ones print nothing on stdout.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '$2 == "install" && $4 == "installed" { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  if ! grep -qxF "$p" <<<"$installed"; then
    missing+=("$p")
  fi
done

as_root=()
need_root() {
  if [ "$(id -u)" -ne 0 ] && [ ${#as_root[@]} -eq 0 ]; then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "bootstrap: missing packages: $*" >&2
      echo "bootstrap: run this script as root, or install sudo" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
}
apt_options=(-q -o DPkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0)
apt_as_root() {
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" "$@"
}

if [ ${#missing[@]} -gt 0 ]; then
  need_root "${missing[@]}"
  echo "bootstrap: installing ${missing[*]}" >&2
  apt_as_root update >/dev/null
  apt_as_root install -y --no-install-recommends "${missing[@]}" >/dev/null
fi

# nginx, the benchmarks' yardstick, is unpacked from Debian's package into the build tree
# instead of being installed: installing it starts and enables a system nginx on port 80
# (its maintainer scripts), a daemon that nothing here wants left running. The benchmark runs
# this binary itself, on a private configuration, as the current user. Unpacking needs no
# root; only a package list that no longer names the file to fetch needs an update.
nginx_dir=$(cd "$(dirname "$0")/.." && pwd)/build/tools/nginx
if [ "$bench" = 1 ] && [ ! -x "$nginx_dir/usr/sbin/nginx" ]; then
  download=$(mktemp -d)
  trap 'rm -rf "$download"' EXIT
  echo "bootstrap: unpacking Debian's nginx into $nginx_dir" >&2
  fetch_nginx() { (cd "$download" && apt-get -q download nginx) >"$download/log" 2>&1; }
  if ! fetch_nginx; then
    need_root nginx
    apt_as_root update >/dev/null
    fetch_nginx || {
      cat "$download/log" >&2
      exit 1
    }
  fi
  mkdir -p "$(dirname "$nginx_dir")"
  rm -rf "$nginx_dir.new"
  dpkg-deb -x "$download"/nginx_*.deb "$nginx_dir.new"
  if [ ! -x "$nginx_dir.new/usr/sbin/nginx" ]; then
    echo "bootstrap: Debian's nginx package holds no usr/sbin/nginx" >&2
    exit 1
  fi
  rm -rf "$nginx_dir"
  mv "$nginx_dir.new" "$nginx_dir"
fi
