#!/bin/sh
# Fails on an include that reaches up the floor order of src/: a folder may
# include only folders on its own floor or a lower one, and only main.cpp
# includes routes.h. Every folder of src/ must have a floor, so that a new
# one is placed before it is used.
#
#   0  core
#   1  db http
#   2  auth storage pages   (pages: the templates the office viewer renders)
#   3  catalogue
#   4  transfer webdav offline
#   5  accounts album library notes sharing   (the feature rooms)
#   6  routes.cpp, main.cpp
src=${1:-src}
status=0

floor_of() {
  case $1 in
    core) echo 0 ;;
    db | http) echo 1 ;;
    auth | storage | pages) echo 2 ;;
    catalogue) echo 3 ;;
    transfer | webdav | offline) echo 4 ;;
    accounts | album | library | notes | sharing) echo 5 ;;
    *) echo "" ;;
  esac
}

for dir in "$src"/*/; do
  folder=$(basename "$dir")
  floor=$(floor_of "$folder")
  if [ -z "$floor" ]; then
    echo "src/$folder has no floor in tests/include_rules.sh"
    status=1
    continue
  fi
  # Each include of a file in a folder, as file:line:folder.
  hits=$(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][a-z_]+/' "$dir" |
    sed -E 's/^([^:]*:[0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([a-z_]+)\/.*/\1:\2/')
  for hit in $hits; do
    included=${hit##*:}
    at=${hit%:*}
    [ "$included" = "$folder" ] && continue
    above=$(floor_of "$included")
    [ -z "$above" ] && continue  # not a folder of src/ (a library's own path)
    if [ "$above" -gt "$floor" ]; then
      echo "$at: src/$folder (floor $floor) must not include $included/ (floor $above)"
      status=1
    fi
  done
  if grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]routes\.h' "$dir"; then
    echo "src/$folder must not include routes.h"
    status=1
  fi
done
exit $status
