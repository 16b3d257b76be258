// Debian's chromium driven by playwright-core: headless, no sandbox (CI runs
// as root), never a downloaded browser. Pages record console errors and
// uncaught exceptions so a test can require a clean page.
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';
import { startFotaro } from './fotaro.mjs';

const CHROMIUM = process.env.FOTARO_CHROMIUM || '/usr/bin/chromium';

// What the desktop window's WebKitGTK view calls itself.
export const DESKTOP_WINDOW_AGENT =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15';

export async function openBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ['--no-sandbox'] });
}

// userAgent: another browser's, e.g. DESKTOP_WINDOW_AGENT for a page that takes itself for the desktop window.
export async function openPage(browser, { width = 1500, height = 920, userAgent } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, locale: 'zh-CN', userAgent });
  const page = await context.newPage();
  const problems = [];
  page.on('console', (message) => {
    // A failed load is recorded with its address below.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource'))
      problems.push(`console: ${message.text()}`);
  });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  page.on('response', (response) => {
    if (response.status() >= 400) problems.push(`${response.status()} ${new URL(response.url()).pathname}`);
  });
  return { page, problems, close: () => context.close() };
}

// The running program and the browser that the tests of one file share:
// started before the first test, ended after the last. program: what
// startFotaro takes (another binary, its arguments).
export function shareProgramAndBrowser(program = {}) {
  const shared = { fotaro: null, browser: null };
  before(async () => {
    shared.fotaro = await startFotaro(program);
    shared.browser = await openBrowser();
  });
  after(async () => {
    await shared.browser?.close();
    await shared.fotaro?.stop();
  });
  return shared;
}
