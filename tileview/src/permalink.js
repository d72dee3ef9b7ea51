// The view in the address's fragment, so that a reload or a link someone
// was sent opens the same view:
//   #mode=globe&lat=32.3437500&lon=25.3125000&range=78400m&tilt=0&heading=30&exaggeration=10
// range is the distance from the camera to the point at the centre of the
// view, in metres; tilt the angle from looking straight down, heading the
// compass direction of the screen's top (written when not north), both in
// degrees; exaggeration that of the height field (written when known).

import { EARTH_RADIUS_METRES } from './geo.js';

// Decimals of a degree that resolve about a thousandth of the view.
function decimalsFor(rangeRadians) {
  return Math.min(9, Math.max(2, Math.ceil(-Math.log10(rangeRadians * 180 / Math.PI / 1000))));
}

export function formatView({ mode, lon, lat, range, tilt, heading = 0, exaggeration }) {
  const digits = decimalsFor(range);
  const metres = range * EARTH_RADIUS_METRES;
  const turned = Number(heading.toFixed(1)) % 360;
  return `#mode=${mode}&lat=${lat.toFixed(digits)}&lon=${lon.toFixed(digits)}` +
    `&range=${Number(metres.toPrecision(6))}m&tilt=${Number(tilt.toFixed(1))}` +
    (turned ? `&heading=${turned}` : '') +
    (Number.isFinite(exaggeration) ? `&exaggeration=${exaggeration}` : '');
}

// The view a fragment names, or null when it names none or a damaged one
// (the page then opens on the map's data instead).
export function parseView(hash) {
  const params = new URLSearchParams(String(hash || '').replace(/^#/, ''));
  const number = (name, unit = '') => {
    const text = params.get(name);
    if (text === null || !text.endsWith(unit)) return NaN;
    return text === unit ? NaN : Number(text.slice(0, text.length - unit.length));
  };
  const lat = number('lat');
  const lon = number('lon');
  const metres = number('range', 'm');
  if (![lat, lon, metres].every(Number.isFinite) || Math.abs(lat) > 90 || Math.abs(lon) > 360 || metres <= 0) {
    return null;
  }
  const mode = params.get('mode') === 'flat' ? 'flat' : 'globe';
  const tilt = Number.isFinite(number('tilt')) ? number('tilt') : 0;
  const heading = Number.isFinite(number('heading')) ? number('heading') : 0;
  const view = { mode, lat, lon, range: metres / EARTH_RADIUS_METRES, tilt, heading };
  const exaggeration = number('exaggeration');
  if (Number.isFinite(exaggeration) && exaggeration >= 0) view.exaggeration = exaggeration;
  return view;
}
