#!/usr/bin/env bash
# Prints the shell block that follows the marker <!-- recipe: NAME --> in the
# README, so that tests and CI run the README's commands as they stand.
# Usage: readme_recipe.sh README NAME
set -euo pipefail
awk -v marker="<!-- recipe: $2 -->" '
  $0 == marker { found = 1; next }
  found && /^```sh/ { inside = 1; next }
  inside && /^```/ { exit }
  inside { print }' "$1"
