#!/bin/sh
# Fails on an include that reaches up the floor order of src/: a folder may
# include only folders on its own floor or a lower one, and only main.cpp
# includes routes.h. Every folder of src/ must have a floor, so that a new
# one is placed before it is used. http/session.h, the server's connections,
# is for http/ alone.
#
# The cloud services' clients (storage/kinds/<service>/) stay inside
# storage/: outside it, only a .cpp file that opens clients, and says so by
# including storage/backend.h (or a client) itself, may reach their headers,
# directly or through other headers.
#
#   0  core
#   1  db http
#   2  auth storage pages   (pages: the templates the office viewer renders)
#   3  catalogue thumbs   (thumbs: the thumbnail cache, its makers and route)
#   4  upload webdav offline   (upload: the upload roads)
#   5  transfer   (downloads, links, the editor, the office viewer)
#   6  accounts album library notes sharing   (the feature rooms)
#   7  routes.cpp, main.cpp
src=${1:-src}
status=0

floor_of() {
  case $1 in
    core) echo 0 ;;
    db | http) echo 1 ;;
    auth | storage | pages) echo 2 ;;
    catalogue | thumbs) echo 3 ;;
    upload | webdav | offline) echo 4 ;;
    transfer) echo 5 ;;
    accounts | album | library | notes | sharing) echo 6 ;;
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
  # A connection's session is the server's own (http/session.h).
  if [ "$folder" != http ] && grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]http/session\.h' "$dir"; then
    echo "src/$folder must not include http/session.h"
    status=1
  fi
done

# Each file's own includes of src/ files as "file included" lines; then the
# files outside storage/ that reach a client header without opening clients
# themselves, with the header they reach.
edges=$(find "$src" -name '*.h' -o -name '*.cpp' | while read -r f; do
  sed -nE "s|^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"]+)\".*|${f#"$src"/} \1|p" "$f"
done)
reached=$(echo "$edges" | awk '
  { edges[$1] = edges[$1] " " $2; files[$1] = 1 }
  function client(f) { return f ~ /^storage\/kinds\/[a-z0-9_]+\// }
  # The first client header that f reaches, or "".
  function reach(f,   n, parts, i, g) {
    if (f in memo) return memo[f]
    memo[f] = ""
    if (client(f)) return memo[f] = f
    n = split(edges[f], parts, " ")
    for (i = 1; i <= n; i++) if ((g = reach(parts[i])) != "") return memo[f] = g
    return ""
  }
  function opens(f,   n, parts, i) {
    if (f !~ /\.cpp$/) return 0
    n = split(edges[f], parts, " ")
    for (i = 1; i <= n; i++) if (parts[i] == "storage/backend.h" || client(parts[i])) return 1
    return 0
  }
  END {
    for (f in files) {
      if (f ~ /^storage\// || opens(f)) continue
      if ((g = reach(f)) != "") print "src/" f " reaches src/" g " without opening clients itself"
    }
  }' | sort)
if [ -n "$reached" ]; then
  echo "$reached"
  status=1
fi
exit $status
