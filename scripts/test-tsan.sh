#!/usr/bin/env bash
# The whole suite under ThreadSanitizer (not part of CI).
set -euo pipefail
cd "$(dirname "$0")/.."
SANITIZE=thread exec bash scripts/test.sh "$@"
