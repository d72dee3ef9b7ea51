#!/usr/bin/env bash
# Serves a directory published by tilepublish, with the tileview page
# beside it, on 127.0.0.1, and prints the page's address:
#
#   scripts/serve.sh DIR [BASE_DIR]
#
# DIR is served at the server's root (publish with base URL "/" for the
# addresses in it to answer; others fall back to the files beside them);
# the page goes into a temporary directory served as /tileview/, so DIR is
# not written to. BASE_DIR, when given, is served as /base/ and drawn under
# the map (?base=/base/). TILEVIEW_PORT chooses the port (default 8000, or
# the next free one). Serves in the foreground until interrupted (Ctrl-C).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "USAGE: scripts/serve.sh DIR [BASE_DIR]" >&2
  exit 2
fi
dir=$1
base=${2:-}
for d in "$dir" ${base:+"$base"}; do
  if [ ! -f "$d/service.sxml" ]; then
    echo "serve.sh: $d/service.sxml: No such file (not a directory published by tilepublish)" >&2
    exit 1
  fi
done

# three.js for the page, from the locked npm package.
if [ ! -f "$top/tileview/vendor/three.module.js" ]; then
  (cd "$top/tileview" && npm ci --omit=dev --no-audit --no-fund --loglevel=error)
fi

# The served tree: links to the published files, the page copied in.
site=$(mktemp -d "${TMPDIR:-/tmp}/tileview-serve.XXXXXX")
trap 'rm -rf "$site"' EXIT
dir=$(cd "$dir" && pwd)
for entry in "$dir"/* "$dir"/.[!.]*; do
  [ -e "$entry" ] || continue
  [ "$(basename "$entry")" = tileview ] && continue
  ln -s "$entry" "$site/$(basename "$entry")"
done
mkdir "$site/tileview"
cp -R "$top/tileview/index.html" "$top/tileview/style.css" "$top/tileview/src" "$top/tileview/vendor" "$site/tileview/"
query="map=/"
if [ -n "$base" ]; then
  ln -s "$(cd "$base" && pwd)" "$site/base"
  query="$query&base=/base/"
fi

port=$(node -e '
  const net = require("net");
  const tryPort = (p, left) => {
    const s = net.createServer().once("error", () => left ? tryPort(p + 1, left - 1) : process.exit(1))
      .listen(p, "127.0.0.1", () => s.close(() => console.log(p)));
  };
  tryPort(Number(process.argv[1]), 20);' "${TILEVIEW_PORT:-8000}") || {
  echo "serve.sh: no free port from ${TILEVIEW_PORT:-8000} on" >&2
  exit 1
}

echo "The map: http://127.0.0.1:$port/tileview/?$query"
echo "Serving $dir until interrupted (Ctrl-C)."
# Not exec: the server and the temporary directory go together, however
# this script is stopped.
node "$top/tileview/tools/serve.mjs" "$site" "$port" &
server=$!
trap 'kill "$server" 2>/dev/null; rm -rf "$site"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
wait "$server"
