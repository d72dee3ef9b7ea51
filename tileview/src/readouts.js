// Texts of the readouts on the map: the position under the cursor and the
// scale bar.

// Longest length of the form 1, 2 or 5 × 10^k metres not above maxMetres.
export function roundLength(maxMetres) {
  if (!(maxMetres > 0) || !Number.isFinite(maxMetres)) return 0;
  const power = 10 ** Math.floor(Math.log10(maxMetres));
  for (const step of [5, 2, 1]) if (step * power <= maxMetres * (1 + 1e-12)) return step * power;
  return power;
}

export function formatLength(metres) {
  if (metres >= 1000) return `${Number((metres / 1000).toPrecision(6))} km`;
  if (metres >= 1) return `${Number(metres.toPrecision(6))} m`;
  return `${Number((metres * 100).toPrecision(6))} cm`;
}

// "32.34375° N, 25.31250° E" with enough decimals to tell apart points a
// pixel apart (degreesPerPixel: the view's scale).
export function formatPosition(lon, lat, degreesPerPixel) {
  const digits = Math.min(7, Math.max(0, Math.ceil(-Math.log10(degreesPerPixel))));
  const wrapped = ((lon + 180) % 360 + 360) % 360 - 180;
  const ns = `${Math.abs(lat).toFixed(digits)}° ${lat < 0 ? 'S' : 'N'}`;
  const ew = `${Math.abs(wrapped).toFixed(digits)}° ${wrapped < 0 ? 'W' : 'E'}`;
  return `${ns}, ${ew}`;
}
