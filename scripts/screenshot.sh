#!/usr/bin/env bash
# Remakes the README's picture of the window (docs/lumora.png): builds the program,
# starts it under Xvfb on a test photograph, waits for the restoration and grabs
# the window. Usage: scripts/screenshot.sh [PHOTO]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
photo="${1:-$root/../shared/testdata/fundus/wikimedia_retina_1411.jpg}"
bash "$root/scripts/install_deps.sh"
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$root/build" --target readme_screenshot
mkdir -p "$root/docs"
photo="$photo"
# The program finds its icon under the working folder.
cd "$root"
# A 1440 × 900 screen: the window takes 85 % of it, as on a small laptop.
xvfb-run -a -s "-screen 0 1440x900x24" \
    "$root/build/desktop/readme_screenshot" "$root/build/lumora" "$photo" "$root/docs/lumora.png" 960
echo "wrote $root/docs/lumora.png ($(stat -c %s "$root/docs/lumora.png") bytes)"
