// Copies the three.js modules the page imports from node_modules into
// vendor/ (run by `npm ci` / `npm install` through the postinstall script),
// so the page needs no bundler and the folder can be copied as it is.
import { copyFileSync, mkdirSync, readFileSync, existsSync, rmSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = join(dirname(fileURLToPath(import.meta.url)), '..');
const three = join(root, 'node_modules', 'three');
if (!existsSync(three)) {
  console.error('vendor: node_modules/three is missing; run npm ci first');
  process.exit(1);
}
// A vendor/ left by an older copy may hold files the page no longer loads.
rmSync(join(root, 'vendor'), { recursive: true, force: true });
const files = [
  ['build/three.module.js', 'three.module.js'],
  ['build/three.core.js', 'three.core.js'],
  ['LICENSE', 'LICENSE'],
];
for (const [from, to] of files) {
  const target = join(root, 'vendor', to);
  mkdirSync(dirname(target), { recursive: true });
  copyFileSync(join(three, from), target);
}
const version = JSON.parse(readFileSync(join(three, 'package.json'), 'utf8')).version;
console.log(`vendor: three ${version} copied to vendor/`);
