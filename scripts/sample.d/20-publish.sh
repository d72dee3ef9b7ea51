#!/usr/bin/env bash
# Main job, stage 2: publishes the texture store that the ingest stage filled
# (out/data/) together with the height-field store (out/heightdata/) into
# out/www/, for a static web server that serves out/www/ at its root: base
# URL "/", so the
# description files name /geometry.mxml, /texture/0.mxml and
# /heightfield/0.mxml (the tile documents link their children relatively).
set -euo pipefail
cd "$(dirname "$0")/../.."

program=build/tilepublish/tilepublish
if [ ! -d out/data ]; then
  echo "20-publish: out/data/ is missing; the ingest stage makes it" >&2
  exit 1
fi

# Fresh destination: tilepublish creates no directories.
rm -rf out/www
mkdir -p out/www/texture out/www/heightfield
if [ ! -d out/heightdata ]; then
  echo "20-publish: out/heightdata/ is missing; the ingest stage makes it" >&2
  exit 1
fi

# The program prints two lines per re-encoded JPEG tile; keep them in a log.
if ! "$program" / out/www/ out/data/ out/heightdata/ >out/publish.log 2>&1; then
  cat out/publish.log >&2
  echo "20-publish: tilepublish failed (log above, also in out/publish.log)" >&2
  exit 1
fi

textures=$(find out/www/texture -name '*.mxml' | wc -l)
heights=$(find out/www/heightfield -name '*.mxml' | wc -l)
echo "Published ${textures} texture and ${heights} height-field tile documents into out/www/ (log: out/publish.log)."
echo "To look at it, serve out/www/ at the root of a static web server, e.g."
echo "    python3 -m http.server --bind 127.0.0.1 --directory out/www 8000"
echo "and fetch http://127.0.0.1:8000/service.sxml with a map client (the next stage does this with tileview)."
