#!/usr/bin/env bash
# Fails when a C++ source of the project differs from what clang-format makes of it
# (the style is .clang-format at the top of the tree).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
command -v clang-format >/dev/null || bash "$root/scripts/install_deps.sh"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run --Werror
echo "clang-format: every source is formatted"
