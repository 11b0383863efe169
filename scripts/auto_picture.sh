#!/usr/bin/env bash
# Remakes the README's picture of the automatic parameters (docs/auto.png): a hazy
# test photograph as opened, restored with the default parameters, what Auto makes
# of it, and a field-aware restoration with a strong setting. Usage:
# scripts/auto_picture.sh [PHOTO]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
photo="${1:-$root/../shared/testdata/fundus/fives_37_A_hazy.png}"
bash "$root/scripts/install_deps.sh"
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" --target readme_auto
mkdir -p "$root/docs"
"$root/build/desktop/readme_auto" "$photo" "$root/docs/auto.png" 420
echo "wrote $root/docs/auto.png ($(stat -c %s "$root/docs/auto.png") bytes)"
