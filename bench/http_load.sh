#!/usr/bin/env bash
# HTTP load of the GUI application on loopback: wrk against three routes of one server process
# (http_app_server, built with the benchmarks), repeated, with the server's resident memory after
# each repeat.
#
#   /hello                a short text, the baseline of the HTTP layer
#   /captions             the captions JSON
#   /select/User?page=1   the first list page of 10,000 users
#
# Aims: /captions within 2 times and the /select page within 10 times of /hello, no failed
# request, resident memory flat across the repeats. A failed request (socket error, answer other
# than 2xx/3xx) or a server that does not start makes the script exit non-zero; the aims are
# reported, not enforced, since rates depend on the machine.
#
# Settings (environment):
#   HTTP_APP_SERVER        the server program (default build/release/bin/http_app_server)
#   HTTP_LOAD_DURATION     seconds of each measurement (default 5)
#   HTTP_LOAD_THREADS      wrk threads (default 2)
#   HTTP_LOAD_CONNECTIONS  open connections (default 16)
#   HTTP_LOAD_REPEATS      repeats of the three measurements (default 3)
#   HTTP_LOAD_CAPTIONS     captions file that /captions answers (default conf/captions.json)
#   HTTP_LOAD_NEW_CONNECTIONS=1  every request on a new connection ("Connection: close"); the
#                          server then starts a thread, and with it a database reader, for each
#                          request
set -euo pipefail

ROOT_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
SERVER=${HTTP_APP_SERVER:-$ROOT_DIR/build/release/bin/http_app_server}
DURATION=${HTTP_LOAD_DURATION:-5}
THREADS=${HTTP_LOAD_THREADS:-2}
CONNECTIONS=${HTTP_LOAD_CONNECTIONS:-16}
REPEATS=${HTTP_LOAD_REPEATS:-3}
CAPTIONS=${HTTP_LOAD_CAPTIONS:-}
WRK_OPTIONS=()
if [ "${HTTP_LOAD_NEW_CONNECTIONS:-0}" = 1 ]; then
    WRK_OPTIONS=(-H "Connection: close")
fi
# The server fills its database before it prints its port.
START_TIMEOUT=60

NAMES=(hello captions select)
PATHS=("/hello" "/captions" "/select/User?page=1")
AIMS=(1 2 10) # at most this many times slower than /hello

for setting in DURATION THREADS CONNECTIONS REPEATS; do
    if ! [[ ${!setting} =~ ^[1-9][0-9]*$ ]]; then
        echo "http_load: HTTP_LOAD_$setting must be a positive whole number, not '${!setting}'" >&2
        exit 2
    fi
done
if [ "$CONNECTIONS" -lt "$THREADS" ]; then
    echo "http_load: wrk needs at least as many connections as threads" >&2
    exit 2
fi
if ! command -v wrk >/dev/null; then
    echo "http_load: wrk is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
fi
if [ ! -x "$SERVER" ]; then
    echo "http_load: $SERVER is missing; build it with" >&2
    echo "    cmake --preset release && cmake --build --preset release --target http_app_server" >&2
    exit 2
fi

WORK=$(mktemp -d)
SERVER_PID=""
STDIN_FD=""
cleanup() {
    if [ -n "$STDIN_FD" ]; then
        exec {STDIN_FD}>&-
    fi
    if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill -TERM "$SERVER_PID" 2>/dev/null || true
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fail() {
    echo "http_load: $*" >&2
    if [ -s "$WORK/server.log" ]; then
        echo "--- server log" >&2
        tail -n 20 "$WORK/server.log" >&2
    fi
    exit 1
}

# The server runs until its standard input closes: a FIFO that this script holds open.
mkfifo "$WORK/stdin"
SERVER_ARGUMENTS=()
[ -z "$CAPTIONS" ] || SERVER_ARGUMENTS=("$CAPTIONS")
"$SERVER" "${SERVER_ARGUMENTS[@]}" <"$WORK/stdin" >"$WORK/port" 2>"$WORK/server.log" &
SERVER_PID=$!
exec {STDIN_FD}>"$WORK/stdin"

port=""
for ((tick = 0; tick < START_TIMEOUT * 10; ++tick)); do
    if [ -s "$WORK/port" ] && port=$(head -n 1 "$WORK/port") && [[ $port =~ ^[0-9]+$ ]]; then
        break
    fi
    kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended before it printed its port"
    port=""
    sleep 0.1
done
[ -n "$port" ] || fail "the server printed no port within $START_TIMEOUT s"
BASE="http://127.0.0.1:$port"

rss_kb() {
    awk '/^VmRSS:/ { print $2 }' "/proc/$SERVER_PID/status"
}

# run_wrk <seconds> <connections> <path> <output file>: wrk bounded in time, also when it hangs.
run_wrk() {
    timeout --kill-after=5 $(($1 + 30)) \
        wrk --latency -t "$THREADS" -c "$2" -d "${1}s" --timeout 5s "${WRK_OPTIONS[@]}" "$BASE$3" \
            >"$4" 2>&1 ||
        fail "wrk failed on $3: $(tail -n 3 "$4")"
}

# Failed requests of one wrk report: socket errors plus answers other than 2xx/3xx.
failed_requests() {
    awk '/Socket errors:/ { gsub(/,/, ""); n += $4 + $6 + $8 + $10 }
         /Non-2xx or 3xx responses:/ { n += $5 }
         END { print n + 0 }' "$1"
}

requests_per_second() {
    awk '/^Requests\/sec:/ { print $2 }' "$1"
}

# Warm-up, not counted: every route answers, the first list query has remembered its ordering.
for index in "${!PATHS[@]}"; do
    run_wrk 1 "$THREADS" "${PATHS[$index]}" "$WORK/warmup.txt"
    failed=$(failed_requests "$WORK/warmup.txt")
    [ "$failed" -eq 0 ] || fail "${PATHS[$index]} failed $failed requests during the warm-up"
done

echo "wrk on $BASE: ${DURATION} s per measurement, $THREADS threads," \
    "$CONNECTIONS connections${WRK_OPTIONS[*]:+ (${WRK_OPTIONS[*]})}"
printf 'server RSS after start and warm-up: %d kB\n\n' "$(rss_kb)"
printf '%-6s  %-22s  %12s  %10s  %7s  %9s\n' repeat route requests/s 'x /hello' failed 'p99'

total_failed=0
declare -A rates
rss_values=()
for ((repeat = 1; repeat <= REPEATS; ++repeat)); do
    for index in "${!PATHS[@]}"; do
        report="$WORK/${NAMES[$index]}-$repeat.txt"
        run_wrk "$DURATION" "$CONNECTIONS" "${PATHS[$index]}" "$report"
        rate=$(requests_per_second "$report")
        [ -n "$rate" ] || fail "no Requests/sec in the wrk report of ${PATHS[$index]}"
        failed=$(failed_requests "$report")
        total_failed=$((total_failed + failed))
        rates[$index,$repeat]=$rate
        p99=$(awk '$1 == "99%" { print $2 }' "$report")
        ratio=$(awk -v h="${rates[0,$repeat]}" -v r="$rate" 'BEGIN { printf "%.2f", h / r }')
        printf '%-6s  %-22s  %12.0f  %10s  %7d  %9s\n' "$repeat" "${PATHS[$index]}" "$rate" \
            "$ratio" "$failed" "${p99:-?}"
        if [ "$failed" -ne 0 ]; then
            grep -E 'Socket errors|Non-2xx' "$report" | sed 's/^/        /'
        fi
    done
    kill -0 "$SERVER_PID" 2>/dev/null || fail "the server ended during repeat $repeat"
    rss_values+=("$(rss_kb)")
    printf 'server RSS after repeat %d: %d kB\n' "$repeat" "${rss_values[-1]}"
done

echo
echo "median over $REPEATS repeats:"
median() {
    printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 }
        END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
hello_median=""
for index in "${!PATHS[@]}"; do
    values=()
    for ((repeat = 1; repeat <= REPEATS; ++repeat)); do
        values+=("${rates[$index,$repeat]}")
    done
    value=$(median "${values[@]}")
    [ -n "$hello_median" ] || hello_median=$value
    ratio=$(awk -v h="$hello_median" -v r="$value" 'BEGIN { printf "%.2f", h / r }')
    verdict=""
    if [ "$index" -gt 0 ]; then
        verdict=$(awk -v q="$ratio" -v a="${AIMS[$index]}" \
            'BEGIN { print (q <= a ? "aim met" : "AIM MISSED") " (at most " a "x)" }')
    fi
    printf '  %-22s  %12.0f req/s  %6sx /hello  %s\n' "${PATHS[$index]}" "$value" "$ratio" \
        "$verdict"
done
growth=$((rss_values[-1] - rss_values[0]))
printf '  RSS %s kB, growth from the first to the last repeat %d kB\n' \
    "$(
        IFS=/
        echo "${rss_values[*]}"
    )" "$growth"

if [ "$total_failed" -ne 0 ]; then
    echo "http_load: $total_failed failed requests" >&2
    exit 1
fi

# A clean stop: the server ends when its standard input closes.
exec {STDIN_FD}>&-
STDIN_FD=""
for ((tick = 0; tick < 150; ++tick)); do
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
done
if kill -0 "$SERVER_PID" 2>/dev/null; then
    fail "the server did not stop within 15 s after its standard input closed"
fi
wait "$SERVER_PID" || fail "the server ended with status $?"
SERVER_PID=""
