# Sourced by the reliability scripts: finds the programs they drive in the
# build tree ($BUILD, default build/, relative to the top of the checkout)
# and sets root, build, tilefeed, tilepublish, imagegen and tiles. The
# caller passes its name for messages; exits 1 when a program is missing.
reliability_tools() {
  local name=$1
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  build=${BUILD:-$root/build}
  case $build in /*) ;; *) build=$root/$build ;; esac
  tilefeed=$build/tilefeed/tilefeed
  tilepublish=$build/tilepublish/tilepublish
  imagegen=$build/tools/imagegen/imagegen
  tiles=$build/tests/reliabilitytiles
  local tool
  for tool in "$tilefeed" "$tilepublish" "$imagegen" "$tiles"; do
    if [ ! -x "$tool" ]; then
      echo "$name: $tool is missing; build $build first" >&2
      exit 1
    fi
  done
}
