#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the program need, and the npm
# packages of package-lock.json (the browser tests' driver) into node_modules/.
# Only what is missing is installed, so a second run is instant and needs no network.
set -euo pipefail

PACKAGES=(
    # tool chain
    g++ make cmake ninja-build pkg-config ccache clang-format clang-tidy
    # libraries of the program
    libsqlite3-dev nlohmann-json3-dev libcpp-httplib-dev libcurl4-openssl-dev
    libkainjow-mustache-dev libpugixml-dev libcctz-dev tzdata libicu-dev libssl-dev
    libspdlog-dev libfmt-dev libcli11-dev libjemalloc-dev
    # tests and benchmarks (ss of iproute2 reads the listen backlog)
    libgtest-dev libgmock-dev libbenchmark-dev wrk iproute2
    # fuzzing (make fuzz): clang 14 with libFuzzer and the sanitizer runtimes
    clang-14 libclang-rt-14-dev
    # browser tests: Debian's Chromium, driven by playwright-core from npm (below) under Node.js
    chromium nodejs
)

installed=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${PACKAGES[@]}" 2>/dev/null \
    | awk '$2 == "installed" { print $1 }' || true)
missing=()
for package in "${PACKAGES[@]}"; do
    grep -qx -- "$package" <<<"$installed" || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
    echo "installing missing packages: ${missing[*]}"
    SUDO=""
    [ "$(id -u)" -eq 0 ] || SUDO="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -q
    $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The npm packages, exactly as package-lock.json names them, again only when they changed. No
# browser is ever downloaded: the tests drive the Chromium of the Debian package above.
cd "$(dirname "$0")/.."
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
    echo "installing npm packages of package-lock.json"
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
fi
