#!/usr/bin/env bash
# Runs the whole CI (.ci/run: the suite, then the suite again under the sanitizers)
# from a fresh clone on a machine made slow on purpose: every core kept busy by
# `yes > /dev/null` processes that this script starts and, whatever happens, ends
# again by their process ids. Prints how long each suite took and its slowest tests.
#
#   ci_under_load.sh [--runs N] [--busy K] [--keep] [COMMIT]
#
#   COMMIT     what to clone (default: this checkout's HEAD); each run clones it
#              afresh into a new folder beside this checkout, where the test
#              photographs (../shared/testdata) are found
#   --runs N   N runs one after the other (default 1); all must pass
#   --busy K   K busy processes (default 2)
#   --keep     keep each run's clone (by default it is removed after its run)
#
# The logs of every run stay in a folder printed at the start. Exits 0 only when
# every run passed.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs=1
busy_count=2
keep=0
commit=""

usage() {
    sed -n '7,15p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}

while [ $# -gt 0 ]; do
    case "$1" in
    --runs) runs="${2:?}"; shift 2 ;;
    --busy) busy_count="${2:?}"; shift 2 ;;
    --keep) keep=1; shift ;;
    -h | --help) usage ;;
    -*) usage ;;
    *) commit="$1"; shift ;;
    esac
done
[[ "$runs" =~ ^[1-9][0-9]*$ && "$busy_count" =~ ^[0-9]+$ ]] || usage
commit="$(git -C "$root" rev-parse --verify "${commit:-HEAD}^{commit}")"
short="${commit:0:10}"
parent="$(dirname "$root")"
logs="$(mktemp -d "${TMPDIR:-/tmp}/lumora-ci-under-load.XXXXXX")"

busy=()
clone=""
stop_busy() {
    local pid
    for pid in "${busy[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${busy[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    busy=()
}
cleanup() {
    stop_busy
    if [ "$keep" = 0 ] && [ -n "$clone" ]; then
        rm -rf "$clone"
    fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for _ in $(seq 1 "$busy_count"); do
    yes > /dev/null &
    busy+=("$!")
done
echo "commit $commit; $runs run(s) with ${#busy[@]} busy processes (${busy[*]}) on $(nproc) cores; logs in $logs"

# Reads a run's log (each line prefixed with the seconds since the run began) and
# prints, for each suite, its time from the end of the previous one (build and
# tests), the time CTest reports for its tests, and its slowest tests.
summarise() {
    awk -v top=8 '
        function report(   n, i, j, t, line) {
            printf "  %-10s %5d s in all (build and tests), tests %s s\n", suite, $1 - begun, total
            n = 0
            for (name in took)
                order[++n] = name
            for (i = 1; i <= n; ++i)
                for (j = i + 1; j <= n; ++j)
                    if (took[order[j]] + 0 > took[order[i]] + 0) {
                        t = order[i]; order[i] = order[j]; order[j] = t
                    }
            line = "    slowest:"
            for (i = 1; i <= n && i <= top; ++i)
                line = line sprintf(" %s %s s%s", order[i], took[order[i]], i < n && i < top ? "," : "")
            print line
            delete took
            delete order
        }
        BEGIN { begun = 0; suite = "normal" }
        / Test project / { suite = ($0 ~ /build-sanitize/) ? "sanitizers" : "normal" }
        /Test +#[0-9]+: / {
            for (i = 1; i <= NF; ++i)
                if ($i ~ /^#[0-9]+:$/)
                    name = $(i + 1)
            if ($(NF) == "sec")
                took[name] = $(NF - 1)
        }
        /Total Test time \(real\)/ {
            total = $(NF - 1)
            report()
            begun = $1
        }
    ' "$1"
}

failed=0
for run in $(seq 1 "$runs"); do
    clone="$parent/lumora-under-load-$short-$run-$$"
    log="$logs/run-$run.log"
    echo "== run $run of $runs: cloning into $clone"
    git clone --quiet "$root" "$clone"
    git -C "$clone" checkout --quiet --detach "$commit"
    started=$SECONDS
    set +e
    (cd "$clone" && CI=true bash .ci/run) 2>&1 | while IFS= read -r line; do
        printf '%d %s\n' "$((SECONDS - started))" "$line"
    done > "$log"
    status=${PIPESTATUS[0]}
    set -e
    took=$((SECONDS - started))
    if [ "$status" -eq 0 ]; then
        echo "run $run passed in $((took / 60)) min $((took % 60)) s"
    else
        failed=$((failed + 1))
        echo "run $run FAILED (status $status) after $((took / 60)) min $((took % 60)) s; the end of its log:"
        tail -n 40 "$log" | cut -d' ' -f2-
    fi
    summarise "$log"
    grep -E 'tests passed|tests failed' "$log" | cut -d' ' -f2- | sed 's/^/  /' || true
    if [ "$keep" = 0 ]; then
        rm -rf "$clone"
    fi
    clone=""
done

echo "$((runs - failed)) of $runs run(s) passed; logs in $logs"
[ "$failed" -eq 0 ]
