// Starts Debian's chromium through playwright-core (no browser download):
// headless, software WebGL through SwiftShader, no network chatter.
import { execFileSync } from 'node:child_process';
import { chromium } from 'playwright-core';

export function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  try {
    return execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  } catch (e) {
    throw new Error('chromium is not on PATH (Debian package "chromium")');
  }
}

export async function launchBrowser() {
  const args = [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader',
  ];
  if (process.getuid && process.getuid() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: chromiumPath(), args, headless: true, timeout: 30000 });
}

// Opens url in a new page of the given size; collects console errors and
// uncaught exceptions in page.errorsSeen.
export async function openPage(browser, url, { width = 800, height = 600 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: 1 });
  const page = await context.newPage();
  page.setDefaultTimeout(20000);
  page.errorsSeen = [];
  page.on('pageerror', (e) => page.errorsSeen.push(`uncaught: ${e.message}`));
  page.on('console', (m) => { if (m.type() === 'error') page.errorsSeen.push(`console: ${m.text()}`); });
  await page.goto(url, { waitUntil: 'load', timeout: 20000 });
  return page;
}
