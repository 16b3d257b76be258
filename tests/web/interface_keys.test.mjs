// The key manager of the top bar against the built program's key routes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { pageProblems, screenshot } from './support/interface.mjs';

const VALID_KEY = 'rk0123456789abcdef0123456789abcd';
const shared = shareProgramAndBrowser();

test('keys are added, refused in the service words, renamed, selected and deleted', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await assert.doesNotReject(page.locator('#key-pill', { hasText: '未配置 API Key' }).waitFor());
    await page.locator('#key-pill', { hasText: '未配置 API Key' }).click();
    const dialog = page.getByRole('dialog', { name: 'API Key 管理' });

    // A short key: the service's refusal is shown in the dialog and nothing is stored.
    await dialog.locator('#key-value').fill('short');
    await dialog.getByRole('button', { name: '添加' }).click();
    await dialog.getByRole('alert').filter({ hasText: 'API Key 长度不正确' }).waitFor();
    assert.equal(await dialog.locator('.key-item').count(), 0);

    // A valid key: listed masked, never in full, and its balance looked up.
    await dialog.locator('#key-name').fill('门店主号');
    await dialog.locator('#key-value').fill(VALID_KEY);
    await dialog.getByRole('button', { name: '添加' }).click();
    const first = dialog.locator('.key-item').first();
    await first.getByText('门店主号').waitFor();
    const masked = await first.locator('.key-masked').textContent();
    assert.equal(masked, `${VALID_KEY.slice(0, 6)}***${VALID_KEY.slice(-4)}`);
    assert.ok(!(await dialog.textContent()).includes(VALID_KEY));
    await first.locator('.key-coins').filter({ hasNotText: '查询中' }).waitFor();
    assert.ok(/余额/.test(await first.locator('.key-coins').textContent()));
    await page.locator('#key-pill-name').filter({ hasText: '门店主号' }).waitFor();
    await screenshot(page, 'key-manager');

    // A second key, selected in place of the first.
    await dialog.locator('#key-name').fill('备用号');
    await dialog.locator('#key-value').fill(`${VALID_KEY}XY`);
    await dialog.getByRole('button', { name: '添加' }).click();
    const second = dialog.locator('.key-item', { hasText: '备用号' });
    await second.getByRole('button', { name: '使用' }).click();
    await second.getByText('使用中').waitFor();
    await page.locator('#key-pill-name').filter({ hasText: '备用号' }).waitFor();

    // Rename through the name dialog.
    await second.getByRole('button', { name: '重命名' }).click();
    await page.locator('#name-input').fill('夜班');
    await page.locator('#name-dialog').getByRole('button', { name: '确定' }).click();
    await dialog.locator('.key-item', { hasText: '夜班' }).waitFor();

    // Delete after confirmation.
    await dialog.locator('.key-item', { hasText: '门店主号' }).getByRole('button', { name: '删除' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: '删除' }).click();
    await dialog.locator('.key-item', { hasText: '门店主号' }).waitFor({ state: 'detached' });
    const stored = await (await shared.fotaro.request(`/api/rh-keys`)).json();
    assert.deepEqual(stored.keys.map((key) => key.name), ['夜班']);

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    // The one refusal is the short key.
    assert.deepEqual(pageProblems(problems), ['400 /api/rh-keys']);
    await close();
});
