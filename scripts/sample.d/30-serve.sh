#!/usr/bin/env bash
# Main job, last stage: serves the published sample (out/www/, base URL "/")
# together with the tileview page (copied to out/www/tileview/) on
# 127.0.0.1 with a standard static file server, prints the page's address
# and keeps serving in the foreground until interrupted (Ctrl-C).
# TILEVIEW_PORT chooses the port (default 8000, or the next free one).
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ ! -f out/www/service.sxml ]; then
  echo "30-serve: out/www/service.sxml is missing; the publish stage makes it" >&2
  exit 1
fi

# three.js for the page, from the locked npm package (vendor/ is made by
# the package's postinstall script).
if [ ! -f tileview/vendor/three.module.js ]; then
  (cd tileview && npm ci --omit=dev --no-audit --no-fund --loglevel=error)
fi
rm -rf out/www/tileview
mkdir -p out/www/tileview
cp -R tileview/index.html tileview/style.css tileview/src tileview/vendor out/www/tileview/

# The first free port from TILEVIEW_PORT (default 8000) on.
port=$(node -e '
  const net = require("net");
  const tryPort = (p, left) => {
    const s = net.createServer().once("error", () => left ? tryPort(p + 1, left - 1) : process.exit(1))
      .listen(p, "127.0.0.1", () => s.close(() => console.log(p)));
  };
  tryPort(Number(process.argv[1]), 20);' "${TILEVIEW_PORT:-8000}") || {
  echo "30-serve: no free port from ${TILEVIEW_PORT:-8000} on" >&2
  exit 1
}

echo
echo "The published sample on a globe: http://127.0.0.1:$port/tileview/?map=/"
echo "(service description: http://127.0.0.1:$port/service.sxml). Serving until interrupted (Ctrl-C)."
if command -v python3 >/dev/null 2>&1; then
  exec python3 -m http.server --bind 127.0.0.1 --directory out/www "$port"
fi
exec node tileview/tools/serve.mjs out/www "$port"
