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

test('pages the deployment leaves unconfigured are not offered', async () => {
  const { page, problems, close } = await openPage(shared.browser);
  await page.goto(shared.fotaro.interfaceUrl);
  const config = await shared.fotaro.request('/api/config').then((answer) => answer.json());
  assert.equal(config.tutorialConfigured, Boolean(deployment.key_tutorial_url));
  assert.equal(config.checkinConfigured, Boolean(deployment.checkin_page_url || deployment.admin_server_url));
  await page.locator('#open-tutorial').waitFor({ state: config.tutorialConfigured ? 'visible' : 'hidden' });
  await page.locator('#open-checkin').waitFor({ state: config.checkinConfigured ? 'visible' : 'hidden' });
  // Nothing was asked of an administration server that is not there.
  assert.equal(config.adminConfigured, Boolean(deployment.admin_server_url));
  assert.deepEqual(pageProblems(problems), []);
  await close();
});
