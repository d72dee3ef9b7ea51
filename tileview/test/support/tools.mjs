// The project's programs, from the build tree the test command made
// (MAPTREE_BUILD, default build/ at the top of the checkout).
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const buildDir = resolve(repoRoot, process.env.MAPTREE_BUILD || 'build');
export const tilefeed = join(buildDir, 'tilefeed/tilefeed');
export const tilepublish = join(buildDir, 'tilepublish/tilepublish');

export function toolsPresent() {
  return existsSync(tilefeed) && existsSync(tilepublish);
}

// Runs a program in cwd; throws with its output when it fails.
export function run(program, args, cwd) {
  try {
    return execFileSync(program, args, { cwd, encoding: 'latin1', stdio: ['ignore', 'pipe', 'pipe'], timeout: 60000 });
  } catch (e) {
    throw new Error(`${program} ${args.join(' ')} failed (${e.status}): ${e.stdout}${e.stderr}`);
  }
}
