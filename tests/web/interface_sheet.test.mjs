// The sheet panel: a result from the history laid out, the preview following
// the count and the mixed counts, and the sheet saved as a 300 dpi JPEG.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { openFromHistory, pageProblems, screenshot, writeHistory } from './support/interface.mjs';

const shared = shareProgramAndBrowser();

// Waits for the preview to show the given facts and answers the image shown.
async function previewShowing(page, facts) {
    await page.locator('#sheet-facts').filter({ hasText: facts }).waitFor();
    return page.locator('#sheet-image').getAttribute('src');
}

// The JFIF density of a JPEG file: [unit, x, y].
function jfifDensity(bytes) {
    assert.equal(bytes.toString('latin1', 6, 11), 'JFIF\0');
    return [bytes[13], bytes.readUInt16BE(14), bytes.readUInt16BE(16)];
}

test('the preview follows the count and mixed counts, and the sheet is saved', async () => {
    writeHistory(shared.fotaro, ['a1b2c3d4e5f60718293a4b5c6d7e8f90']);
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await openFromHistory(page, 'a1b2c3d4e5f60718293a4b5c6d7e8f90');

    // The first opened result is laid out at once, as many one-inch photos as fit.
    await page.locator('.result').first().waitFor();
    await page.locator('#paper-size').selectOption('6寸');
    const full = await previewShowing(page, /共 \d+ 张 · \d+ 行 × \d+ 列 · 一寸 · 152×102 mm/);
    await screenshot(page, 'main-with-result');

    await page.locator('#photo-count').fill('8');
    const eight = await previewShowing(page, '共 8 张');
    assert.notEqual(eight, full);
    const box = await page.locator('#sheet').boundingBox();
    assert.ok(Math.abs(box.width / box.height - 152 / 102) < 0.02, `sheet drawn at ${box.width}×${box.height}`);

    await page.locator('#photo-count').fill('4');
    const four = await previewShowing(page, '共 4 张');
    assert.notEqual(four, eight);

    await page.locator('#layout-mode').selectOption('mixed');
    await page.locator('#one-inch-count').fill('4');
    await page.locator('#two-inch-count').fill('2');
    const mixed = await previewShowing(page, '混排 共 6 张（1 寸 4 张 + 2 寸 2 张）');
    assert.notEqual(mixed, four);
    await screenshot(page, 'sheet-mixed');
    // The spinners offer what the layout route takes: 1 to 20 of each kind.
    for (const id of ['#one-inch-count', '#two-inch-count']) {
        const input = page.locator(id);
        assert.deepEqual([await input.getAttribute('min'), await input.getAttribute('max')], ['1', '20'], id);
    }

    // A refused layout shows the service's words and keeps print and save off.
    await page.locator('#layout-mode').selectOption('single');
    await page.locator('#photo-count').fill('60');
    await page.locator('#sheet-facts.field-error').filter({ hasText: '无法按指定尺寸放入纸张' }).waitFor();
    assert.ok(await page.locator('#sheet-print').isDisabled());

    // Eight one-inch with guides on 6-inch paper, saved as JPEG: in a browser
    // the sheet file is downloaded.
    await page.locator('#photo-count').fill('8');
    await page.locator('#guide-style').selectOption('full');
    await previewShowing(page, '共 8 张');
    await page.locator('#save-format').selectOption('jpg');
    const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Control+s')]);
    assert.match(download.suggestedFilename(), /^photo_layout_[0-9a-f]{32}\.jpg$/);
    const bytes = readFileSync(await download.path());
    assert.deepEqual(jfifDensity(bytes), [1, 300, 300]);

    // 打印 on a result lays it out with these settings and sends the sheet to the
    // printer; this machine's printing answer is shown in the service's words.
    const [printed] = await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === '/api/print/quick'),
        page.locator('.result').first().getByRole('button', { name: '打印' }).click(),
    ]);
    const sent = printed.request().postDataJSON();
    assert.equal(sent.config.paper_size, '6寸');
    assert.equal(sent.config.copies, 1);
    const printAnswer = await printed.json();
    if (printed.ok()) {
        await page.locator('.toast', { hasText: `任务 ${printAnswer.job_id}` }).waitFor();
    } else {
        await page.locator('.toast-error', { hasText: printAnswer.error }).waitFor();
        const refusal = problems.indexOf(`${printed.status()} /api/print/quick`);
        assert.ok(refusal >= 0, problems.join('\n'));
        problems.splice(refusal, 1);
    }

    // The workspace remembers the paper.
    const prefs = await (await shared.fotaro.request(`/api/workspace-preferences`)).json();
    assert.equal(prefs.paper_size, '6寸');

    // The one refusal is the layout provoked above.
    assert.deepEqual(pageProblems(problems), ['400 /api/layout/preview']);
    await close();
});

test('a paper picked before the stored preferences arrive is kept', async () => {
    await shared.fotaro.request(`/api/workspace-preferences`, {
        method: 'PATCH',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ paper_size: 'A4', gap_mm: 3 }),
    });
    const { page, problems, close } = await openPage(shared.browser);
    // The stored preferences are read at once but handed to the page late.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    await page.route('**/api/workspace-preferences', async (route) => {
        if (route.request().method() !== 'GET') return route.continue();
        const response = await route.fetch();
        await held;
        await route.fulfill({ response });
    });
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#paper-size').selectOption('7寸');
    release();
    // The stored gap arrives; the paper stays the one just picked.
    await page.waitForFunction(() => document.querySelector('#gap').value === '3');
    assert.equal(await page.locator('#paper-size').inputValue(), '7寸');
    const prefs = await (await shared.fotaro.request(`/api/workspace-preferences`)).json();
    assert.equal(prefs.paper_size, '7寸');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('document and custom photo sizes lay out, and the export options say what a save writes', async () => {
    writeHistory(shared.fotaro, ['a1b2c3d4e5f60718293a4b5c6d7e8f90']);
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await openFromHistory(page, 'a1b2c3d4e5f60718293a4b5c6d7e8f90');
    await page.locator('.result').first().waitFor();
    await page.locator('#paper-size').selectOption('6寸');
    await page.locator('#photo-count').fill('4');

    // A document's row from the service's size table: the ID card at 26 × 32 mm.
    const previews = [];
    page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/api/layout/preview') previews.push(request.postDataJSON());
    });
    await page.locator('#photo-size').selectOption('doc:id_card');
    await previewShowing(page, '共 4 张 · 2 行 × 2 列 · 身份证 · 152×102 mm');
    assert.deepEqual([previews.at(-1).photo_w_mm, previews.at(-1).photo_h_mm], [25.98, 32]);

    // The operator's own size in pixels of the 300 dpi sheet.
    await page.locator('#photo-size').selectOption('custom');
    await page.locator('#photo-custom-unit').selectOption('px');
    await page.locator('#photo-custom-w').fill('480');
    await page.locator('#photo-custom-h').fill('640');
    await previewShowing(page, '自定义 480×640 px');
    assert.deepEqual([previews.at(-1).photo_w_mm, previews.at(-1).photo_h_mm], [40.64, 54.19]);
    await screenshot(page, 'sheet-custom-size');

    // Export options: a document row brings its pixels and resolution; the size limit is added.
    await page.locator('#export-toggle').click();
    await page.locator('#export-size').selectOption('doc:id_card');
    await page.locator('#export-max-kb').fill('30');
    await page.locator('#export-hint', { hasText: '358×441 px，350 dpi，不超过 30 KB' }).waitFor();
    const options = await page.evaluate(async () => (await import('/static/js/output.js')).exportOptions());
    assert.deepEqual(options, { dpi: 350, width_px: 358, height_px: 441, max_kb: 30 });
    await page.locator('#export-dpi').selectOption('own');
    await page.locator('#export-dpi-own').fill('600');
    await page.locator('#export-size').selectOption('');
    await page.locator('#export-max-kb').fill('');
    assert.deepEqual(await page.evaluate(async () => (await import('/static/js/output.js')).exportOptions()), { dpi: 600 });
    await screenshot(page, 'export-options');

    assert.deepEqual(pageProblems(problems), []);
    await close();
});
