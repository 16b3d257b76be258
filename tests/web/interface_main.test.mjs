// The main window: the photo panel, the history drawer, the background maker
// and the smallest supported window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { DESKTOP_WINDOW_AGENT, openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { PORTRAIT, openFromHistory, pageProblems, screenshot, writeHistory } from './support/interface.mjs';

const IDS = ['00000000000000000000000000000001', '00000000000000000000000000000002', '00000000000000000000000000000003'];
const shared = shareProgramAndBrowser();

async function storedHistoryIds() {
    return (await (await shared.fotaro.request(`/api/history`)).json()).map((entry) => entry.id);
}

test('a picked photo is shown with its size and format', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#photo-input').setInputFiles(PORTRAIT);
    await page.locator('#photo-info').filter({ hasText: '512×512 · PNG' }).waitFor();
    assert.ok(await page.locator('#photo-preview').isVisible());
    // The prompt chips come from the service, 智能优化 chosen at start.
    await page.locator('#prompt-chips .chip[aria-pressed=true]', { hasText: '智能优化' }).waitFor();
    assert.equal(await page.locator('#prompt-chips .chip').count(), 9);
    await screenshot(page, 'main-photo-loaded');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

// A scanner's TIFF: chromium cannot show it, so the panel has the service take
// it in and shows (and will send) the JPEG it gives back.
test('a TIFF photo is taken in by the service and shown as JPEG', async () => {
    const tiff = execFileSync('convert', [PORTRAIT, 'tiff:-']);
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#photo-input').setInputFiles({ name: 'scan.tif', mimeType: 'image/tiff', buffer: tiff });
    await page.locator('#photo-info').filter({ hasText: '512×512 · JPEG' }).waitFor();
    assert.ok(await page.locator('#photo-preview').isVisible());
    assert.equal(await page.locator('#photo-error').isVisible(), false);
    // Bytes that are no photo at all are still refused, in the service's words.
    await page.locator('#photo-input').setInputFiles({ name: 'fake.tif', mimeType: 'image/tiff', buffer: Buffer.from('II*\0 not really a tiff') });
    await page.locator('#photo-error').filter({ hasText: '文件不是有效图片或图片已损坏' }).waitFor();
    assert.deepEqual(pageProblems(problems), ['400 /api/photo-intake']);
    await close();
});

test('history entries are listed, reopened, deleted with their images and cleared', async () => {
    const entries = writeHistory(shared.fotaro, IDS);
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.getByRole('button', { name: '历史记录' }).click();
    const drawer = page.locator('#history-drawer');
    await drawer.locator('.history-item').nth(2).waitFor();
    assert.deepEqual(await drawer.locator('.history-item').evaluateAll((items) => items.map((item) => item.dataset.id)), IDS);
    assert.equal(await drawer.locator('.history-item').first().locator('strong').textContent(), entries[0].time);
    await drawer.locator('.history-thumb').first().evaluate((image) => image.decode());
    await screenshot(page, 'history-drawer');

    // Delete the middle entry: gone from the list, the file and its cached image.
    await drawer.locator(`.history-item[data-id="${IDS[1]}"]`).getByRole('button', { name: '删除' }).click();
    await drawer.locator(`.history-item[data-id="${IDS[1]}"]`).waitFor({ state: 'detached' });
    assert.deepEqual(await storedHistoryIds(), [IDS[0], IDS[2]]);
    assert.equal(existsSync(entries[1].result_urls[0]), false);

    // Reopen one: its result is shown and laid out, the drawer closed.
    await drawer.locator(`.history-item[data-id="${IDS[2]}"]`).getByRole('button', { name: '打开' }).click();
    await page.locator('.result').first().waitFor();
    assert.equal(await drawer.isHidden(), true);
    await page.locator('#sheet-image').waitFor();

    // Clear needs a confirmation; cancelling keeps everything.
    await page.getByRole('button', { name: '历史记录' }).click();
    await drawer.getByRole('button', { name: '清空' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: '取消' }).click();
    assert.deepEqual(await storedHistoryIds(), [IDS[0], IDS[2]]);
    await drawer.getByRole('button', { name: '清空' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: '清空' }).click();
    await drawer.getByText('暂无历史记录').waitFor();
    assert.deepEqual(await storedHistoryIds(), []);
    await page.keyboard.press('Escape');
    await drawer.waitFor({ state: 'hidden' });

    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('the background maker previews a gradient and keeps a colour', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.getByRole('button', { name: '背景制作' }).click();
    const dialog = page.getByRole('dialog', { name: '背景制作' });
    await dialog.locator('#bg-preview').waitFor();
    await dialog.locator('#bgm-mode').selectOption('updown');
    await dialog.locator('#bgm-color1').fill('#2255aa');
    await page.waitForFunction(() => document.querySelector('#bg-preview').naturalWidth === 413);
    await dialog.getByRole('button', { name: '加入常用颜色' }).click();
    await page.locator('#bg-swatches .swatch[data-color="#2255AA"]').waitFor({ state: 'attached' });
    const prefs = await (await shared.fotaro.request(`/api/workspace-preferences`)).json();
    assert.deepEqual(prefs.custom_bg_colors, [{ name: '#2255AA', color: '#2255AA' }]);
    await screenshot(page, 'background-maker');
    await page.keyboard.press('Escape');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('at 1100×700 nothing is cut off and every primary button is in view', async () => {
    writeHistory(shared.fotaro, [IDS[0]]);
    const { page, problems, close } = await openPage(shared.browser, { width: 1100, height: 700 });
    // Laid out as a deployment with its check-in and tutorial pages configured shows it.
    await page.route('**/api/config', async (route) => route.fulfill({
        json: { ...(await (await route.fetch()).json()), checkinConfigured: true, tutorialConfigured: true },
    }));
    await page.goto(shared.fotaro.interfaceUrl);
    await page.getByRole('button', { name: '历史记录' }).click();
    await page.locator(`.history-item[data-id="${IDS[0]}"]`).getByRole('button', { name: '打开' }).click();
    await page.locator('#sheet-image').waitFor();
    const overflow = await page.evaluate(() => ({
        page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
        body: document.body.scrollWidth - document.body.clientWidth,
        height: document.documentElement.scrollHeight - document.documentElement.clientHeight,
    }));
    assert.deepEqual(overflow, { page: 0, body: 0, height: 0 });
    const viewport = page.viewportSize();
    for (const name of ['#generate', '#sheet-print', '#sheet-save', '#key-pill', '#open-checkin', '#open-tutorial',
        '#open-background', '#open-history']) {
        const button = page.locator(name);
        const box = await button.boundingBox();
        assert.ok(box, `${name} is not shown`);
        assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= viewport.width && box.y + box.height <= viewport.height,
            `${name} lies outside the window: ${JSON.stringify(box)}`);
    }
    // Each column's content fits its width.
    const wide = await page.$$eval('.column-scroll', (columns) =>
        columns.filter((column) => column.scrollWidth > column.clientWidth).map((column) => column.parentElement.id || column.parentElement.className));
    assert.deepEqual(wide, []);
    // Every control a person can reach has a name a screen reader can say.
    const unnamed = await page.$$eval('button, input, select, textarea, a[href], [role=button]', (controls) => controls
        .filter((control) => control.type !== 'hidden' && !control.closest('[hidden], dialog:not([open])'))
        .filter((control) => !(control.labels?.length || control.getAttribute('aria-label') ||
            control.getAttribute('aria-labelledby') || control.textContent.trim() || control.title))
        .map((control) => control.outerHTML.slice(0, 80)));
    assert.deepEqual(unnamed, []);
    await screenshot(page, 'main-1100x700');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

// 全部保存 in the desktop window follows the batch while its request is open.
// The folder dialog needs the window, so the service's two batch routes are
// played here in the order a running batch answers them: each progress step
// is answered only once the page showed the step before.
test('全部保存 shows how many files are saved while the batch runs', async () => {
    const id = 'b0000000000000000000000000000001';
    writeHistory(shared.fotaro, [id]);
    const { page, problems, close } = await openPage(shared.browser, { userAgent: DESKTOP_WINDOW_AGENT });
    const steps = [{ done: 0, total: 1, finished: false }, { done: 1, total: 1, finished: true }];
    let shown = 0;  // the steps the page has shown
    let batchBody = null;
    let answerBatch;
    const batchAnswered = new Promise((resolve) => { answerBatch = resolve; });
    const polledIds = new Set();
    await page.route('**/api/save-batch-progress/*', (route) => {
        polledIds.add(new URL(route.request().url()).pathname.split('/').pop());
        route.fulfill({ json: { success: true, ...steps[Math.min(shown, steps.length - 1)] } });
    });
    await page.route('**/api/save-batch-local', async (route) => {
        batchBody = route.request().postDataJSON();
        await batchAnswered;
        const saved = { count: 1, path: '/home/u/批量证件照_1', files: ['a.png'], failed: [], skipped: 0 };
        route.fulfill({ json: { success: true, ...saved } });
    });
    await page.goto(shared.fotaro.interfaceUrl);
    await openFromHistory(page, id);
    await page.locator('.result').first().waitFor();
    await page.locator('#save-all').click();

    const note = page.locator('.batch-progress');
    for (const step of steps) {
        await note.filter({ hasText: `已保存 ${step.done} / ${step.total}` }).waitFor();
        shown += 1;
    }
    assert.equal(batchBody.items.length, 1);
    assert.match(batchBody.progress_id, /^[A-Za-z0-9_-]{1,64}$/);
    assert.deepEqual([...polledIds], [batchBody.progress_id]);
    answerBatch();
    await page.locator('.toast', { hasText: '已保存 1 张到 /home/u/批量证件照_1' }).waitFor();
    await note.waitFor({ state: 'detached' });
    assert.deepEqual(pageProblems(problems), []);
    await close();
});
