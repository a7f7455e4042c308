#!/usr/bin/env bash
# Installs the Debian packages needed to build, test and demo Marrowfen Connect.
# Idempotent: packages already present are skipped, and apt is not touched at all
# when nothing is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  libcurl4-openssl-dev libssl-dev
  nlohmann-json3-dev
  libsecret-1-dev libglib2.0-dev
  libsystemd-dev
  libicu-dev locales
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libcpp-httplib-dev
  gnome-keyring dbus-x11 libsecret-tools dbus desktop-file-utils
  iproute2 curl time procps
  xvfb xauth x11-apps imagemagick xdotool trayer
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
