// The operator's own settings driven through the window: prompt chips, the
// header text, quick-print presets, and the generate button's refusals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { PORTRAIT, greyPng, pageProblems, screenshot } from './support/interface.mjs';

const shared = shareProgramAndBrowser();

async function stored(path) {
    return (await shared.fotaro.request(`${path}`)).json();
}

test('prompt chips are renamed, moved off the main screen, refused in the service words and reset', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#prompt-chips .chip').nth(8).waitFor();
    await page.getByRole('button', { name: '编辑胶囊' }).click();
    const dialog = page.getByRole('dialog', { name: '编辑提示词胶囊' });
    const rows = dialog.locator('.prompt-row');
    assert.equal(await rows.count(), 21);
    await screenshot(page, 'prompt-editor');

    // Rename 自然美颜 (a main chip): the main screen follows the new name.
    await rows.nth(1).getByLabel('胶囊名称').fill('轻美颜');
    await rows.nth(1).getByLabel('胶囊名称').dispatchEvent('change');
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await page.locator('#prompt-chips .chip', { hasText: '轻美颜' }).waitFor();
    let config = await stored('/api/prompt-presets');
    assert.equal(config.main_slots[1], '轻美颜');

    // Ten main chips are refused with the service's message and nothing is stored.
    await page.getByRole('button', { name: '编辑胶囊' }).click();
    await rows.nth(2).getByLabel('显示在主界面').check();
    await dialog.getByText('主界面已选 10 个，需要正好 9 个').waitFor();
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.getByRole('alert').filter({ hasText: '主界面必须包含 9 个胶囊' }).waitFor();
    config = await stored('/api/prompt-presets');
    assert.equal(config.main_slots.length, 9);

    // Restore the one default, then everything.
    await rows.nth(1).getByRole('button', { name: '恢复默认' }).click();
    await page.locator('#prompt-chips .chip', { hasText: '自然美颜' }).waitFor();
    assert.equal((await stored('/api/prompt-presets')).main_slots[1], '自然美颜');
    await dialog.getByRole('button', { name: '全部恢复默认' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: '恢复默认' }).click();
    await page.locator('.toast', { hasText: '已恢复默认' }).last().waitFor();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'hidden' });
    assert.deepEqual(pageProblems(problems), ['400 /api/prompt-presets']);
    await close();
});

test('the header text is edited in the bar and kept', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#header-text', { hasText: '点击添加顶部文字' }).click();
    await page.locator('#header-input').fill('  星光照相馆 电话 123  ');
    await page.locator('#header-size').fill('20');
    await page.locator('#header-dialog').getByRole('button', { name: '保存' }).click();
    await page.locator('#header-text', { hasText: '星光照相馆 电话 123' }).waitFor();
    const header = await stored('/api/header-text-settings');
    assert.deepEqual(header, { version: 1, text: '星光照相馆 电话 123', font_size: 20, color: '#536985' });
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('quick-print presets are stored, applied and deleted', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#paper-size').selectOption('6寸');
    await page.locator('#copies').fill('3');
    await page.locator('#print-color').selectOption('grey');
    await page.getByRole('button', { name: '存为预设' }).click();
    await page.locator('#name-input').fill('六寸三份黑白');
    await page.locator('#name-dialog').getByRole('button', { name: '确定' }).click();
    await page.locator('#quick-preset option', { hasText: '六寸三份黑白' }).waitFor({ state: 'attached' });
    const [preset] = await stored('/api/quick-print-config');
    assert.equal(preset.name, '六寸三份黑白');
    assert.equal(preset.paper_size, '6寸');
    assert.equal(preset.copies, 3);
    assert.equal(preset.color, false);

    // Applying it to changed settings puts them back.
    await page.locator('#copies').fill('1');
    await page.locator('#print-color').selectOption('color');
    await page.locator('#quick-preset').selectOption('');
    await page.locator('#quick-preset').selectOption('六寸三份黑白');
    assert.equal(await page.locator('#copies').inputValue(), '3');
    assert.equal(await page.locator('#print-color').inputValue(), 'grey');

    await page.getByRole('button', { name: '删除所选预设' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: '删除' }).click();
    await page.locator('#quick-preset option', { hasText: '六寸三份黑白' }).waitFor({ state: 'detached' });
    assert.deepEqual(await stored('/api/quick-print-config'), []);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('Enter asks for a photo first, then shows the service refusal without a key', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#prompt-chips .chip').first().waitFor();
    await page.keyboard.press('Enter');
    await page.locator('#photo-error', { hasText: '请先载入一张照片' }).waitFor();
    assert.deepEqual(pageProblems(problems), []);

    await page.locator('#photo-input').setInputFiles(PORTRAIT);
    await page.locator('#photo-info').filter({ hasText: 'PNG' }).waitFor();
    await page.keyboard.press('Enter');
    await page.locator('.toast-error', { hasText: '请先配置 API Key' }).waitFor();
    assert.ok(await page.locator('#photo-error').isHidden());
    assert.equal(await page.locator('#tasks .task').count(), 0);
    assert.ok(await page.locator('#generate').isEnabled());
    assert.deepEqual(pageProblems(problems), ['400 /api/submit']);
    await close();
});

test('with a key: a too small photo is refused beside it, and a failing task shows its error with the bar stopped', async () => {
    const added = await shared.fotaro.request(`/api/rh-keys`, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ apiKey: 'rk0123456789abcdef0123456789abcd', name: '门店主号' }),
    });
    assert.equal(added.status, 200);
    const { page, problems, close } = await openPage(shared.browser);
    // The page's timers on a clock of the test's, so that its later seconds run at once.
    await page.clock.install();
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#key-pill-name', { hasText: '门店主号' }).waitFor();

    await page.locator('#photo-input').setInputFiles({ name: 'small.png', mimeType: 'image/png', buffer: greyPng(100, 120) });
    await page.locator('#photo-info').filter({ hasText: '100×120 · PNG' }).waitFor();
    await page.locator('#generate').click();
    await page.locator('#photo-error', { hasText: '图片尺寸过小，宽高至少为 128 像素' }).waitFor();

    // This machine's RunningHub address is refused by the address guard, so the
    // task fails after it was accepted: its words are shown and the bar stops.
    await page.locator('#photo-input').setInputFiles(PORTRAIT);
    await page.locator('#photo-error').waitFor({ state: 'hidden' });
    await page.locator('#generate').click();
    const task = page.locator('#tasks .task').first();
    await task.waitFor();
    await page.locator('#tasks .task.failed').waitFor();
    assert.match(await task.locator('.task-detail').textContent(), /RunningHub/);
    assert.equal(await task.locator('.task-state').textContent(), '失败');
    assert.equal(await task.getByRole('button', { name: '取消' }).count(), 0);
    const width = await task.locator('.bar > span').evaluate((bar) => bar.style.width);
    // Five seconds of the page's time, past three polling intervals: no further status is asked for.
    let polls = 0;
    page.on('request', (request) => { if (new URL(request.url()).pathname.startsWith('/api/status/')) polls += 1; });
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.clock.runFor(4000);
    assert.equal(await task.locator('.bar > span').evaluate((bar) => bar.style.width), width);
    assert.equal(polls, 0);
    await screenshot(page, 'task-failed');
    await task.getByRole('button', { name: /^移除astronaut · 任务 1/ }).click();
    await task.waitFor({ state: 'detached' });
    assert.deepEqual(pageProblems(problems), ['400 /api/submit']);
    await close();
});

test('the provider notice is shown until it is acknowledged', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    // The relay passes the provider's answer through; here the page gets one
    // as the relay would hand it over.
    await page.route('**/api/config', async (route) => route.fulfill({
        json: { ...(await (await route.fetch()).json()), adminConfigured: true },
    }));
    await page.route('**/api/fotaro-notice/latest', (route) => route.fulfill({
        json: { revision: '2026-12-15-a', title: '系统通知', content: '本周六 22:00 起维护一小时，期间无法生成。' },
    }));
    await page.goto(shared.fotaro.interfaceUrl);
    const notice = page.locator('#notice');
    await notice.getByText('本周六 22:00 起维护一小时').waitFor();
    await screenshot(page, 'notice');
    await notice.getByRole('button', { name: '我知道了' }).click();
    await notice.waitFor({ state: 'hidden' });
    assert.equal((await stored('/api/client-notice/ack')).acknowledged_revision, '2026-12-15-a');

    await page.reload();
    await page.locator('#prompt-chips .chip').first().waitFor();
    await page.waitForLoadState('networkidle');
    assert.ok(await notice.isHidden());
    assert.deepEqual(pageProblems(problems), []);
    await close();
});
