#!/usr/bin/env bash
# Main job, stage 2: publishes the texture store that the ingest stage filled
# (out/data/) together with an empty height-field store into out/www/, for a
# static web server that serves out/www/ at its root: base URL "/", so the
# description files name /geometry.mxml, /texture/0.mxml and
# /heightfield/0.mxml (the tile documents link their children relatively).
set -euo pipefail
cd "$(dirname "$0")/../.."

program=build/tilepublish/tilepublish
if [ ! -d out/data ]; then
  echo "20-publish: out/data/ is missing; the ingest stage makes it" >&2
  exit 1
fi

# Fresh destination and height-field store: tilepublish creates no
# directories, and an empty store exports as a single root document.
rm -rf out/www out/heightfield-store
mkdir -p out/www/texture out/www/heightfield out/heightfield-store

# The program prints two lines per re-encoded JPEG tile; keep them in a log.
if ! "$program" / out/www/ out/data/ out/heightfield-store/ >out/publish.log 2>&1; then
  cat out/publish.log >&2
  echo "20-publish: tilepublish failed (log above, also in out/publish.log)" >&2
  exit 1
fi

textures=$(find out/www/texture -name '*.mxml' | wc -l)
echo "Published ${textures} texture tile documents and the height-field root into out/www/ (log: out/publish.log)."
echo "To look at it, serve out/www/ at the root of a static web server, e.g."
echo "    python3 -m http.server --bind 127.0.0.1 --directory out/www 8000"
echo "and fetch http://127.0.0.1:8000/service.sxml with a map client (the next stage does this with tileview)."
