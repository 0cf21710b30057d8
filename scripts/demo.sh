#!/usr/bin/env bash
# Installs dependencies, builds the demo (and only what it needs) and runs it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/nuvela-ccache}
scripts/build.sh out/plain RelWithDebInfo none --target nuvela_demo >/dev/null
exec out/plain/demo/nuvela_demo "$@"
