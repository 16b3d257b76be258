// The start page in a real browser against the built program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { waitFor } from './support/fotaro.mjs';
import { pageProblems } from './support/interface.mjs';

const deployment = JSON.parse(readFileSync(new URL('../../deployment.json', import.meta.url), 'utf8'));
const shared = shareProgramAndBrowser();

test('shows the running version without errors', async () => {
  const { page, problems, close } = await openPage(shared.browser);
  const health = await (await shared.fotaro.request(`/api/health`)).json();
  await page.goto(shared.fotaro.interfaceUrl);
  await page.waitForFunction(() => document.getElementById('version').textContent !== '');
  assert.equal(await page.textContent('#version'), `版本 ${health.version}`);
  assert.equal(await page.title(), 'Fotaro 证件照');
  assert.deepEqual(pageProblems(problems), []);
  await close();
});

test('the tutorial button hands the tutorial to the desktop browser', async () => {
  const { page, problems, close } = await openPage(shared.browser);
  await page.goto(shared.fotaro.interfaceUrl);
  await page.getByRole('button', { name: '获取 API Key 教程' }).click();
  const opened = await waitFor('the tutorial address', () => shared.fotaro.opened().includes(deployment.key_tutorial_url));
  assert.ok(opened, shared.fotaro.opened().join('\n'));
  assert.deepEqual(pageProblems(problems), []);
  await close();
});
