#!/bin/bash
# The report rate of `listen` with and without --history, under ab (Debian apache2-utils):
# a small JSON report POSTed N times by C senders at once, with a connection per report and
# with connections kept open (ab -k). Each run starts a fresh listen in a temporary folder
# (its log.txt and History there) and stops it with SIGTERM.
#
#   listen_ab.sh CLI [N (default 20000)] [C (default 50)] [ROUNDS (default 3)]
#
# CLI is a Release build's morvaneapidemo-cli. Prints the median of the rounds per case, the
# ratio with/without the History, and the machine's load beside each.
set -u
cli=$(readlink -f "${1:?usage: listen_ab.sh CLI [N] [C] [ROUNDS]}")
n=${2:-20000}
c=${3:-50}
rounds=${4:-3}
command -v ab >/dev/null || { echo "skipped: ab (apache2-utils) not installed"; exit 0; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '{"event":"CallStart","callid":"1a2b3c4d5e6f7081","extid":"1001","caller":"+31201234567","trunk":"trunk3"}' >"$work/report.json"

port_free() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# run KEEPALIVE HISTORY -> requests per second
run() {
    local keep=$1 history=$2 port dir pid rate
    port=$(port_free)
    dir=$(mktemp -d -p "$work")
    local args=(listen --port "$port" --bind 127.0.0.1)
    [ "$history" = 1 ] && args+=(--history-file "$dir/history.sqlite")
    (cd "$dir" && exec "$cli" "${args[@]}" >/dev/null 2>"$dir/stderr") &
    pid=$!
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break
        sleep 0.05
    done
    local kflag=()
    [ "$keep" = 1 ] && kflag=(-k)
    rate=$(ab -q "${kflag[@]}" -n "$n" -c "$c" -p "$work/report.json" -T application/json \
        "http://127.0.0.1:$port/report" 2>/dev/null | awk '/Requests per second/ {print $4}')
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    if [ "$history" = 1 ]; then
        local kept
        kept=$(sqlite3 -readonly "$dir/history.sqlite" 'SELECT count(*) FROM items' 2>/dev/null)
        echo "${rate:-0} $kept"
    else
        echo "${rate:-0} -"
    fi
    rm -rf "$dir"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "listen under ab -n $n -c $c, median of $rounds rounds"
for keep in 0 1; do
    label=$([ "$keep" = 1 ] && echo "keep-alive (-k)" || echo "a connection per report")
    without=() with=() kept=()
    for _ in $(seq "$rounds"); do
        read -r r _ < <(run "$keep" 0)
        without+=("$r")
        read -r r k < <(run "$keep" 1)
        with+=("$r")
        kept+=("$k")
    done
    a=$(printf '%s\n' "${without[@]}" | median)
    b=$(printf '%s\n' "${with[@]}" | median)
    printf '%-24s without %8.0f/s, with --history %8.0f/s: %.2fx (recorded: %s; load %s)\n' \
        "$label" "$a" "$b" "$(echo "$b / $a" | bc -l)" "${kept[*]}" \
        "$(cut -d' ' -f1 /proc/loadavg)"
done
