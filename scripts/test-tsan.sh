#!/usr/bin/env bash
# The whole suite under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
SANITIZE=thread exec bash scripts/legs/linux.sh "$@"
