// The sheet panel: a result from the history laid out, the preview following
// the count and the mixed counts, and the sheet saved as a 300 dpi JPEG.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { openBrowser, openPage } from './support/browser.mjs';
import { startFotaro } from './support/fotaro.mjs';
import { openFromHistory, pageProblems, screenshot, writeHistory } from './support/interface.mjs';

let fotaro;
let browser;

before(async () => {
    fotaro = await startFotaro();
    browser = await openBrowser();
});

after(async () => {
    await browser?.close();
    await fotaro?.stop();
});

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
    writeHistory(fotaro, ['a1b2c3d4e5f60718293a4b5c6d7e8f90']);
    const { page, problems, close } = await openPage(browser);
    await page.goto(`${fotaro.baseUrl}/`);
    await openFromHistory(page, 'a1b2c3d4e5f60718293a4b5c6d7e8f90');

    // The first opened result is laid out at once, as many one-inch photos as fit.
    await page.locator('.result').first().waitFor();
    await page.getByLabel('纸张').selectOption('6寸');
    const full = await previewShowing(page, /共 \d+ 张 · \d+ 行 × \d+ 列 · 一寸 · 152×102 mm/);
    await screenshot(page, 'main-with-result');

    await page.getByLabel('张数').fill('8');
    const eight = await previewShowing(page, '共 8 张');
    assert.notEqual(eight, full);
    const box = await page.locator('#sheet').boundingBox();
    assert.ok(Math.abs(box.width / box.height - 152 / 102) < 0.02, `sheet drawn at ${box.width}×${box.height}`);

    await page.getByLabel('张数').fill('4');
    const four = await previewShowing(page, '共 4 张');
    assert.notEqual(four, eight);

    await page.getByLabel('排版方式').selectOption('mixed');
    await page.getByLabel('1 寸张数').fill('4');
    await page.getByLabel('2 寸张数').fill('2');
    const mixed = await previewShowing(page, '混排 共 6 张（1 寸 4 张 + 2 寸 2 张）');
    assert.notEqual(mixed, four);
    await screenshot(page, 'sheet-mixed');

    // A refused layout shows the service's words and keeps print and save off.
    await page.getByLabel('排版方式').selectOption('single');
    await page.getByLabel('张数').fill('200');
    await page.locator('#sheet-facts.field-error').filter({ hasText: '无法按指定尺寸放入纸张' }).waitFor();
    assert.ok(await page.getByRole('button', { name: /打印/ }).isDisabled());

    // Eight one-inch with guides on 6-inch paper, saved as JPEG: in a browser
    // the sheet file is downloaded.
    await page.getByLabel('张数').fill('8');
    await page.getByLabel('裁切线', { exact: true }).selectOption('full');
    await previewShowing(page, '共 8 张');
    await page.getByLabel('格式').selectOption('jpg');
    const [download] = await Promise.all([page.waitForEvent('download'), page.keyboard.press('Control+s')]);
    assert.match(download.suggestedFilename(), /^排版_8张\.jpg$/);
    const bytes = readFileSync(await download.path());
    assert.deepEqual(jfifDensity(bytes), [1, 300, 300]);

    // The workspace remembers the paper.
    const prefs = await (await fetch(`${fotaro.baseUrl}/api/workspace-preferences`)).json();
    assert.equal(prefs.paper_size, '6寸');

    assert.deepEqual(pageProblems(problems), []);
    await close();
});
