#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the program need.
# Only missing packages are installed, so a second run is instant and needs no network.
set -euo pipefail

PACKAGES=(
    # tool chain
    g++ make cmake ninja-build pkg-config ccache clang-format clang-tidy
    # libraries of the program
    libsqlite3-dev nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev
    libkainjow-mustache-dev libpugixml-dev libcctz-dev tzdata libicu-dev libssl-dev
    libspdlog-dev libfmt-dev libcli11-dev
    # tests and benchmarks
    libgtest-dev libgmock-dev libbenchmark-dev wrk
    # fuzzing (make fuzz): clang 14 with libFuzzer and the sanitizer runtimes
    clang-14 libclang-rt-14-dev
)

installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null \
    | awk '$2 == "installed" { print $1 }' || true)
missing=()
for package in "${PACKAGES[@]}"; do
    grep -qx -- "$package" <<<"$installed" || missing+=("$package")
done

[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing missing packages: ${missing[*]}"
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
