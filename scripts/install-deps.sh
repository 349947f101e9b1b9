#!/usr/bin/env bash
# Installs what building and testing joulebrake needs, only what is missing:
# it first looks for the tools and headers themselves, so a machine that has
# them all needs nothing else (no apt). On Debian and Ubuntu it installs the
# missing ones with apt-get (as root or through sudo); elsewhere it names them
# and fails. --demo asks only for what the library, the simulator and the
# demo build with; extra Debian package names may follow as arguments.
set -euo pipefail

# Each need: its Debian package, then a command on PATH, a header (<...>)
# that the C++ compiler finds, a Python module or a file (a glob).
needs=("cmake cmake" "ninja-build ninja" "g++ g++" "make make" "pkgconf pkg-config")
if [ "${1:-}" = --demo ]; then
  shift
else
  needs+=(
    "libgtest-dev <gtest/gtest.h>" "libgmock-dev <gmock/gmock.h>"
    # The sanitizer builds and the fuzzers: clang and its sanitizer runtimes.
    "clang clang" "libclang-rt-14-dev file:/usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.tsan-x86_64.a"
    "libcli11-dev <CLI/CLI.hpp>" "nlohmann-json3-dev <nlohmann/json.hpp>"
    # joulebrake serve: its configuration file, HTTP, the run history, the
    # dashboard's charting library (npm) and its browser test.
    "libtomlplusplus-dev <toml++/toml.h>" "libcpp-httplib-dev <httplib.h>" "libmicrohttpd-dev <microhttpd.h>"
    "libsqlite3-dev <sqlite3.h>"
    "npm npm" "chromium chromium" "chromium-driver chromedriver" "python3-selenium python:selenium"
    "python3-pytest python:pytest"
    # GET /metrics: promtool and a real Prometheus scrape it; a strict OpenMetrics parser.
    "prometheus /usr/bin/promtool" "python3-prometheus-client python:prometheus_client"
    "python3-jsonschema python:jsonschema"  # the HTTP API's answers against its OpenAPI document
    "firefox-esr /usr/bin/firefox-esr"  # the dashboard's test in Firefox too
    # The MQTT front-end and its tests: a real broker, MQTT 5 clients, certificates.
    "libmosquitto-dev <mosquitto.h>" "mosquitto /usr/sbin/mosquitto" "mosquitto-clients /usr/bin/mosquitto_sub"
    "python3-paho-mqtt python:paho.mqtt" "openssl /usr/bin/openssl"
    # The SCPI front-end's lab clients: PyVISA with its pure-Python backend, pymeasure.
    "python3-pyvisa-py python:pyvisa_py" "python3-pymeasure python:pymeasure"
  )
fi

# The C++ compiler's include search path, asked once: a header is there when
# one of its directories holds it (compiling each header takes far longer).
include_dirs=()
if compiler=$(command -v c++ || command -v g++); then
  listing=no
  while IFS= read -r line; do
    case "$line" in
      "#include <...> search starts here:") listing=yes ;;
      "End of search list."*) listing=no ;;
      " "*) [ "$listing" = no ] || include_dirs+=("${line# }") ;;
    esac
  done < <("$compiler" -x c++ -std=c++20 -E -v - </dev/null 2>&1)
fi

have_header() {
  local name=${1#<} dir
  name=${name%>}
  for dir in "${include_dirs[@]}"; do [ -f "$dir/$name" ] && return 0; done
  return 1
}

have() {
  case "$1" in
    "<"*) have_header "$1" ;;
    python:*) /usr/bin/python3 -c "import ${1#python:}" 2>/dev/null ;;
    file:*) compgen -G "${1#file:}" >/dev/null ;;
    *) command -v "$1" >/dev/null 2>&1 ;;
  esac
}

missing=() described=()
for need in "${needs[@]}"; do
  read -r package what <<<"$need"
  have "$what" || { missing+=("$package"); described+=("$what (Debian: $package)"); }
done

# Extra packages are known by their Debian names only: dpkg checks them.
unchecked=()
for package in "$@"; do
  if command -v dpkg-query >/dev/null 2>&1; then
    [[ "$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)" == "install ok installed" ]] ||
      { missing+=("$package"); described+=("$package (a Debian package)"); }
  else
    unchecked+=("$package")
  fi
done
if [ ${#unchecked[@]} -gt 0 ]; then
  echo "install-deps: cannot check these Debian packages here; install their equivalents: ${unchecked[*]}" >&2
fi
[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v apt-get >/dev/null 2>&1; then
  echo "install-deps: missing, and no apt-get to install them with:" >&2
  for item in "${described[@]}"; do echo "  $item" >&2; done
  exit 1
fi
echo "installing: ${missing[*]}"
sudo=""
[ "$EUID" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
