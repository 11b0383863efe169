#!/usr/bin/env bash
# Installs what is missing, builds, and starts Lumora.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install_deps.sh"
# The program alone: the tests (and the photographs they read) are not needed to run it.
bash "$root/scripts/build.sh" "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BUILD_TESTS=OFF
# The icon is looked up under the working directory, so start from the project root.
cd "$root"
exec "$root/build/lumora" "$@"
