// What to tell a user whose map cannot be opened at all: the address the
// page tried, what the server answered, and the likely reason, in words
// they can act on.

// failure: { url, status (HTTP status, or 0 when none came), message,
// mapGiven (the page's address named a map with ?map=), pageUrl }.
// Returns { title, detail, cause }.
export function describeFailure({ url, status, message, mapGiven }) {
  const answer = status ? `The server answered HTTP ${status}.` : message ? `${message}.` : '';
  let cause;
  if (status === 404 && !mapGiven) {
    cause = 'No map was named: open this page with ?map= followed by the address of a directory ' +
      'published by tilepublish (the page looked for service.sxml beside itself).';
  } else if (status === 404) {
    cause = 'Nothing is published at that address: check the ?map= part of the page\'s address, ' +
      'and that tilepublish wrote its files there.';
  } else if (status === 401 || status === 403) {
    cause = 'The server will not hand out the files: check that it may read them (file permissions, ' +
      'access rules).';
  } else if (status >= 500) {
    cause = 'The server failed while reading the files: its own log says why.';
  } else if (status === 0) {
    cause = 'No answer came: check that the server is running and that the address is right; a map ' +
      'on another server must allow this page to read it (cross-origin access).';
  } else {
    cause = 'The file was there but is not what tilepublish writes: publish the map again, or check ' +
      'that ?map= names the published directory.';
  }
  return { title: 'This map cannot be opened', detail: `Tried ${url}. ${answer}`.trim(), cause };
}
