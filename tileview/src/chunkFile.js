// Chunk files: the container of every published document.
//
// Layout: a count line ("%i\n"), then for each chunk a length line ("%i\n")
// directly followed by exactly that many bytes. Chunk 0 is the XML text, the
// others are attachments of arbitrary bytes. Nothing follows the last chunk.

export class ChunkFileError extends Error {}

// Largest count or length we accept; keeps every offset an exact integer.
const MAX_NUMBER = 0x7fffffff;

// Reads one decimal line starting at offset. Returns { value, next } or
// throws ChunkFileError naming what was expected.
function readNumberLine(bytes, offset, what) {
  let value = 0;
  let digits = 0;
  let i = offset;
  while (i < bytes.length && bytes[i] >= 0x30 && bytes[i] <= 0x39) {
    value = value * 10 + (bytes[i] - 0x30);
    if (value > MAX_NUMBER) {
      throw new ChunkFileError(`${what} is too large`);
    }
    i++;
    digits++;
  }
  if (i >= bytes.length) {
    throw new ChunkFileError(`file ends inside the ${what} (at byte ${offset})`);
  }
  if (digits === 0 || bytes[i] !== 0x0a) {
    throw new ChunkFileError(`${what} at byte ${offset} is not a decimal number ended by a line feed`);
  }
  return { value, next: i + 1 };
}

// Splits a chunk file into its chunks (views into bytes, not copies).
// Returns { chunks, trailingBytes }; trailingBytes counts bytes after the
// last chunk, which a well-formed file does not have.
// Throws ChunkFileError for a file that ends early or has a malformed line.
export function parseChunkFile(bytes) {
  if (!(bytes instanceof Uint8Array)) {
    bytes = new Uint8Array(bytes);
  }
  const count = readNumberLine(bytes, 0, 'chunk count');
  let offset = count.next;
  const chunks = [];
  for (let n = 0; n < count.value; n++) {
    const length = readNumberLine(bytes, offset, `length line of chunk ${n}`);
    const start = length.next;
    const available = bytes.length - start;
    if (length.value > available) {
      throw new ChunkFileError(
        `chunk ${n} declares ${length.value} bytes but only ${available} follow (truncated file)`);
    }
    chunks.push(bytes.subarray(start, start + length.value));
    offset = start + length.value;
  }
  return { chunks, trailingBytes: bytes.length - offset };
}

// Builds a chunk file from chunks (Uint8Array or string, strings as UTF-8).
export function buildChunkFile(chunks) {
  const encoder = new TextEncoder();
  const parts = [encoder.encode(`${chunks.length}\n`)];
  for (const chunk of chunks) {
    const body = typeof chunk === 'string' ? encoder.encode(chunk) : chunk;
    parts.push(encoder.encode(`${body.length}\n`), body);
  }
  const total = parts.reduce((sum, part) => sum + part.length, 0);
  const out = new Uint8Array(total);
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}
