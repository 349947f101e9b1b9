#!/usr/bin/env bash
# Installs the Debian packages that building and testing joulebrake needs,
# only those that are missing. Run as root or with sudo available.
set -euo pipefail

packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev pkgconf libcli11-dev nlohmann-json3-dev)
# joulebrake serve: its configuration file, HTTP, the run history, and the
# dashboard's browser test.
packages+=(libtomlplusplus-dev libcpp-httplib-dev libsqlite3-dev chromium chromium-driver python3-selenium)
# npm fetches the dashboard's charting library; a Node.js from elsewhere brings its own.
command -v npm >/dev/null || packages+=(npm)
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
