#!/usr/bin/env bash
# Remakes the README's picture of the veil step (docs/velo.png): a sharp test
# photograph veiled by the general form of the published models, as opened, with the
# veil lifted and with Auto. Usage: scripts/velo_picture.sh [PHOTO]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
photo="${1:-$root/../shared/testdata/fundus/hrf_01_h_1051x701.jpg}"
bash "$root/scripts/install_deps.sh"
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" --target readme_velo
mkdir -p "$root/docs"
"$root/build/desktop/readme_velo" "$photo" "$root/docs/velo.png" 420 --lay-veil
echo "wrote $root/docs/velo.png ($(stat -c %s "$root/docs/velo.png") bytes)"
