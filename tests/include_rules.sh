#!/bin/sh
# Fails on an include that reaches up the module order. Each rule: a folder
# of src/ and the folders its files must not include.
src=${1:-src}
status=0
check() {
  folder=$1
  shift
  for above in "$@"; do
    if grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$above/" "$src/$folder"; then
      echo "src/$folder must not include $above/"
      status=1
    fi
  done
}
check catalogue accounts sharing
check offline accounts
exit $status
