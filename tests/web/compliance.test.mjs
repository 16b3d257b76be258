// The 合规检查 panel: a result checked against the passport rules (checklist
// with pass and fail, measurement lines over the photo), then 自动裁剪 making
// a new result that passes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { ID_PORTRAIT, makeLocalOneInch, openFromHistory, pageProblems, screenshot, writeHistory } from './support/interface.mjs';

const shared = shareProgramAndBrowser();

test('a result is checked for the passport and cropped into a compliant new result', async () => {
    writeHistory(shared.fotaro, ['c0ffee00c0ffee00c0ffee00c0ffee00'], ID_PORTRAIT);
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await openFromHistory(page, 'c0ffee00c0ffee00c0ffee00c0ffee00');
    await page.locator('.result').first().getByRole('button', { name: '合规' }).click();

    const dialog = page.locator('#compliance-dialog');
    await dialog.waitFor();
    await page.locator('#compliance-document option').first().waitFor({ state: 'attached' });
    await page.locator('#compliance-document').selectOption('passport');
    await page.locator('#compliance-verdict').filter({ hasText: '护照 / 港澳通行证：不合格' }).waitFor();

    // The source is no 33 x 48 mm photo, but its head is upright on white.
    const rule = (id) => page.locator(`#compliance-rules li[data-rule="${id}"]`);
    assert.equal(await rule('photo_width').getAttribute('class'), 'fail');
    assert.equal(await rule('tilt').getAttribute('class'), 'pass');
    assert.equal(await rule('background_colour').getAttribute('class'), 'pass');
    assert.match(await rule('head_height').textContent(), /头部高度（下巴到头顶）[\d.]+ mm要求 28–33 mm/);

    // Lines over the photo: crown, chin, eyes, the allowed bands and the crop.
    for (const selector of ['.crown-line', '.chin-line', '.eye-line', '.band-crown', '.band-chin', '.crop-rect'])
        assert.equal(await page.locator(`#compliance-overlay ${selector}`).count(), 1, selector);
    const photo = await page.locator('#compliance-image').boundingBox();
    const overlay = await page.locator('#compliance-overlay').boundingBox();
    await screenshot(page, 'compliance-check');
    for (const side of ['x', 'y', 'width', 'height'])
        assert.ok(Math.abs(photo[side] - overlay[side]) < 1, `overlay covers the photo (${side})`);

    const [cropped] = await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === '/api/compliance/crop'),
        page.getByRole('button', { name: '自动裁剪' }).click(),
    ]);
    assert.equal(cropped.status(), 200);
    const made = await cropped.json();
    assert.deepEqual([made.width, made.height], [390, 567]);
    await page.locator('.toast', { hasText: '已生成 390×567 的合规照片' }).waitFor();
    assert.equal(await page.locator(`.result[data-url="${made.url}"]`).count(), 1);

    // The panel now checks the crop: every rule passes.
    await page.locator('#compliance-verdict').filter({ hasText: '护照 / 港澳通行证：合格' }).waitFor();
    assert.equal(await page.locator('#compliance-rules li.fail').count(), 0);
    assert.ok(await page.locator('#compliance-rules li.pass').count() >= 10);
    await screenshot(page, 'compliance-cropped');

    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('本地换底 makes an 一寸 photo on blue from the loaded photo, without the cloud', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    const made = await makeLocalOneInch(page, ID_PORTRAIT);
    assert.equal(made.status(), 200);
    const answer = await made.json();
    assert.deepEqual([answer.width, answer.height, answer.dpi], [295, 413, 300]);
    assert.equal(answer.params.bg_color, '#438EDB');
    await page.locator('.task.success', { hasText: '295 × 413 像素' }).waitFor();
    await page.locator(`.result[data-url="${answer.results[0].url}"]`).waitFor();
    await screenshot(page, 'local-id-photo');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});
