#!/usr/bin/env bash
# Runs lumora-cli under valgrind (memcheck) on damaged copies of the test
# photographs (cut short, a stray marker, scribbled bytes) and on a sound one, and
# fails when valgrind reports any error, such as a decision taken on uninitialised
# memory, or when a damaged file is not refused.
#
#   bash scripts/valgrind_reads.sh [LUMORA_CLI] [FUNDUS_DIR]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cli="${1:-$root/build/lumora-cli}"
fundus="${2:-$root/../shared/testdata/fundus}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

jpeg="$fundus/hrf_01_h_1051x701.jpg"
png="$fundus/chasedb1_08L_green_grey.png"
tiff="$fundus/retina_565x584_rgb16.tif"
half() { head -c $(($(stat -c %s "$1") / 2)) "$1" >"$2"; }
head -c 600 "$jpeg" >"$work/first600.jpg"
half "$jpeg" "$work/half.jpg"
half "$png" "$work/half.png"
half "$tiff" "$work/half.tif"
# A stray end-of-image marker in the middle of the compressed data.
cp "$jpeg" "$work/marker.jpg"
printf '\377\331' | dd of="$work/marker.jpg" bs=1 seek=$(($(stat -c %s "$jpeg") / 2)) conv=notrunc status=none
# Scribbled bytes in the middle of a PNG's compressed data.
cp "$png" "$work/scribbled.png"
head -c 64 /dev/zero | tr '\0' '\125' |
    dd of="$work/scribbled.png" bs=1 seek=$(($(stat -c %s "$png") / 2)) conv=notrunc status=none

status=0
for f in first600.jpg half.jpg marker.jpg half.png scribbled.png half.tif; do
    set +e
    valgrind --quiet --error-exitcode=99 --track-origins=yes --errors-for-leak-kinds=none \
        "$cli" restore "$work/$f" "$work/out.png" 2>"$work/log"
    code=$?
    set -e
    echo "$f: exit $code; $(grep -v '^==' "$work/log" | head -1)"
    if [ $code -eq 99 ]; then
        cat "$work/log"
        status=1
    elif [ $code -ne 1 ] || [ -e "$work/out.png" ]; then
        echo "  expected a refusal (exit 1, nothing written)"
        status=1
    fi
done
# A sound, small photograph goes all the way through under valgrind too.
set +e
valgrind --quiet --error-exitcode=99 --track-origins=yes --errors-for-leak-kinds=none \
    "$cli" clahe "$fundus/hrf_microaneurysms_102_grey.png" "$work/out.png" 2>"$work/log"
code=$?
set -e
echo "hrf_microaneurysms_102_grey.png (sound): exit $code"
if [ $code -ne 0 ]; then
    cat "$work/log"
    status=1
fi
exit $status
