#!/usr/bin/env bash
# Installs every Debian package that building and testing need.
#
# Idempotent: when every package is installed it only asks dpkg once and exits, so a second
# run takes well under a second. Works as root, or as a user with sudo (also run as
# `sudo scripts/bootstrap.sh`). Prints nothing when there is nothing to do.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  clang libclang-rt-14-dev clang-16 libclang-rt-16-dev clang-format clang-tidy clang-tidy-16
  nlohmann-json3-dev libcli11-dev libfmt-dev
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev
  libpcre2-dev libtomlplusplus-dev libyaml-cpp-dev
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
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "bootstrap: missing packages: ${missing[*]}" >&2
    echo "bootstrap: run this script as root, or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi

echo "bootstrap: installing ${missing[*]}" >&2
apt_options=(-q -o DPkg::Lock::Timeout=300 -o Dpkg::Use-Pty=0)
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" update >/dev/null
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "${apt_options[@]}" install -y \
  --no-install-recommends "${missing[@]}" >/dev/null
