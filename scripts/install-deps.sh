#!/usr/bin/env bash
# Installs the Debian packages that building and testing joulebrake needs,
# only those that are missing. Run as root or with sudo available.
set -euo pipefail

packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev pkgconf libcli11-dev nlohmann-json3-dev)
packages+=(libtomlplusplus-dev)  # the tool's step profiles
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
