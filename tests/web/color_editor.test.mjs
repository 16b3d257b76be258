// The colour editor against the running program and the reference retouch
// plug-in built beside it: previews follow the controls, analysis shows the
// mask and the metrics, strokes reach the render, apply writes a new result,
// cancel ends the session, refusals are shown, and 调色 in the main window
// opens the editor in a new tab.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { PORTRAIT, openFromHistory, pageProblems, screenshot, writeHistory } from './support/interface.mjs';

const shared = shareProgramAndBrowser();
const SESSION_GONE = '调色会话不存在或已过期';

function resultsDir() {
    const dir = join(shared.fotaro.dataDir, 'results');
    mkdirSync(dir, { recursive: true });
    return dir;
}

// Copies the portrait into results/ under name and opens a session on it
// without a window, as the main window's 调色 does in a browser.
async function openSession(name, { copy = true } = {}) {
    if (copy) copyFileSync(PORTRAIT, join(resultsDir(), name));
    const response = await shared.fotaro.request(`/api/color-adjustment/open`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ sourceUrl: `/api/result-image/${name}`, openWindow: false }),
    });
    const answer = await response.json();
    assert.equal(response.status, 200, JSON.stringify(answer));
    assert.equal(answer.windowOpened, false);
    return answer;
}

async function sessionStatus(sessionId) {
    const response = await shared.fotaro.request(`/api/color-adjustment/session/${sessionId}`);
    return { status: response.status, body: await response.json() };
}

// The editor page on a fresh session, once it has shown its photo.
async function openEditor(name, { copy = true } = {}) {
    const session = await openSession(name, { copy });
    const opened = await openPage(shared.browser);
    await shared.fotaro.grantCookie(opened.page);
    await opened.page.goto(session.editorUrl);
    await opened.page.locator('body[data-ready=true]').waitFor();
    return { ...opened, session };
}

// The pixels of the preview shown, drawn at a fixed size.
function previewPixels(page) {
    return page.locator('#preview').evaluate(async (image) => {
        await image.decode();
        const canvas = new OffscreenCanvas(128, 128);
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0, 128, 128);
        return Array.from(context.getImageData(0, 0, 128, 128).data);
    });
}

function meanDifference(a, b) {
    let sum = 0;
    for (let i = 0; i < a.length; i += 1) sum += Math.abs(a[i] - b[i]);
    return sum / a.length;
}

// Resolves the parsed body and the answer of the next preview whose edit state
// passes the check.
function nextPreview(page, check = () => true) {
    const wanted = (response) => response.url().endsWith('/preview') && check(response.request().postDataJSON().editState);
    return page.waitForResponse(wanted).then(async (response) => ({
        sent: response.request().postDataJSON(),
        status: response.status(),
        answer: await response.json(),
    }));
}

async function previewShownAfter(page, before) {
    await page.waitForFunction((old) => {
        const src = document.querySelector('#preview').src;
        return src.startsWith('data:image/') && src !== old;
    }, before);
    return page.locator('#preview').getAttribute('src');
}

test('a slider previews its value with one request in flight, and undo goes back', async () => {
    const { page, problems, close, session } = await openEditor('slider.png');
    assert.equal(await page.locator('#result-id').textContent(), 'slider');
    const source = await previewPixels(page);

    // Quick moves of the exposure slider: never two previews at once, and the
    // last value is the one previewed last.
    let running = 0;
    let most = 0;
    page.on('request', (request) => { if (request.url().endsWith('/preview')) most = Math.max(most, ++running); });
    page.on('requestfinished', (request) => { if (request.url().endsWith('/preview')) running -= 1; });
    const exposure = page.locator('#basic-sliders input[type=range]').first();
    for (const value of ['0.2', '0.5', '0.8', '1']) {
        await exposure.evaluate((range, v) => {
            range.value = v;
            range.dispatchEvent(new Event('input', { bubbles: true }));
        }, value);
        await page.waitForTimeout(60);
    }
    await exposure.dispatchEvent('change');
    await page.waitForFunction(() => document.querySelector('#preview-busy').hidden);
    await page.waitForFunction(() => document.querySelector('#preview').src.startsWith('data:image/jpeg'));
    assert.equal(most, 1);
    assert.equal(await page.locator('#basic-sliders input[type=number]').first().inputValue(), '1.00');
    const brighter = await previewPixels(page);
    assert.ok(meanDifference(brighter, source) > 10, 'exposure 1 visibly brightens the preview');
    const stored = await sessionStatus(session.sessionId);
    assert.equal(stored.body.editState.globalAdjustments.exposure, 1);

    // A typed value outside the range is held to the range.
    const contrast = page.locator('#basic-sliders input[type=number]').nth(1);
    const typed = nextPreview(page);
    await contrast.fill('7');
    await contrast.press('Enter');
    assert.equal((await typed).sent.editState.globalAdjustments.contrast, 1);
    await page.waitForFunction(() => document.querySelector('#preview-busy').hidden);

    // Undo twice: contrast, then exposure, back to 0.
    const undone = nextPreview(page, (state) => state.globalAdjustments.exposure === 0);
    await page.getByRole('button', { name: '撤销' }).click();
    await page.getByRole('button', { name: '撤销' }).click();
    const { sent } = await undone;
    assert.equal(sent.editState.globalAdjustments.exposure, 0);
    assert.equal(sent.editState.globalAdjustments.contrast, 0);
    assert.equal(await page.getByRole('button', { name: '撤销' }).isDisabled(), true);
    await page.getByRole('button', { name: '重做' }).click();
    assert.equal(await page.locator('#basic-sliders input[type=number]').first().inputValue(), '1.00');
    await screenshot(page, 'editor-slider');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

// A width x height JPEG drawn by the browser (gradients and stripes, so it
// does not compress to nothing), written into results/ under name.
async function writeLargeJpeg(name, width, height) {
    const { page, close } = await openPage(shared.browser);
    const bytes = await page.evaluate(async ([w, h]) => {
        const canvas = new OffscreenCanvas(w, h);
        const context = canvas.getContext('2d');
        const gradient = context.createLinearGradient(0, 0, w, h);
        gradient.addColorStop(0, '#c08060');
        gradient.addColorStop(1, '#304070');
        context.fillStyle = gradient;
        context.fillRect(0, 0, w, h);
        context.fillStyle = 'rgba(255, 255, 255, 0.3)';
        for (let x = 0; x < w; x += 37) context.fillRect(x, 0, 9, h);
        const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.9 });
        return Array.from(new Uint8Array(await blob.arrayBuffer()));
    }, [width, height]);
    await close();
    writeFileSync(join(resultsDir(), name), Buffer.from(bytes));
}

test('dragging a slider over a 6000 x 4000 photo updates the image while the hand moves', async () => {
    await writeLargeJpeg('large.jpg', 6000, 4000);
    const { page, problems, close } = await openEditor('large.jpg', { copy: false });
    await page.locator('#preview').evaluate((image) => image.decode());
    // The first preview decodes the photo into the session's proxy; the drag comes after it.
    const exposure = page.locator('#basic-sliders input[type=range]').first();
    await exposure.evaluate((range) => {
        range.value = '0.1';
        range.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await page.waitForFunction(() => document.querySelector('#preview').src.startsWith('data:image/'));
    await page.waitForFunction(() => document.querySelector('#preview-busy').hidden);
    // A one-second drag: an input event on each animation frame, the value
    // climbing from 0 to 2; the page counts the images it shows meanwhile.
    const shownDuringDrag = await exposure.evaluate((range) => {
        const preview = document.querySelector('#preview');
        let shown = 0;
        const observer = new MutationObserver(() => { shown += 1; });
        observer.observe(preview, { attributes: true, attributeFilter: ['src'] });
        return new Promise((resolve) => {
            const start = performance.now();
            const step = (now) => {
                const progress = Math.min(1, (now - start) / 1000);
                range.value = String(2 * progress);
                range.dispatchEvent(new Event('input', { bubbles: true }));
                if (progress < 1) {
                    requestAnimationFrame(step);
                    return;
                }
                observer.disconnect();
                range.dispatchEvent(new Event('change', { bubbles: true }));
                resolve(shown);
            };
            requestAnimationFrame(step);
        });
    });
    assert.ok(shownDuringDrag >= 5, `${shownDuringDrag} images shown during the drag`);
    await page.waitForFunction(() => document.querySelector('#preview-busy').hidden);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('analysis shows the mask overlay and the metrics, and the recommendation can be used', async () => {
    const { page, problems, close } = await openEditor('analysed.png');
    await page.getByRole('button', { name: '分析' }).click();
    await page.locator('#analysis-status').filter({ hasText: /已检测到人脸：468 个关键点/ }).waitFor();
    const overlay = page.locator('#mask-overlay');
    assert.match(await overlay.getAttribute('src'), /^data:image\/png;base64,/);
    assert.equal(await overlay.isVisible(), true);
    await page.getByLabel('显示脸部蒙版').uncheck();
    assert.equal(await overlay.isVisible(), false);

    assert.equal(await page.locator('#metrics').isVisible(), true);
    for (const id of ['left', 'right', 'delta', 'threshold'])
        assert.match(await page.locator(`#metric-${id}`).textContent(), /^-?\d+\.\d$/, id);
    // Sensitivity 0.5 puts the threshold at 10 − 6·0.5.
    assert.equal(await page.locator('#metric-threshold').textContent(), '7.0');
    const recommended = await page.locator('#metric-recommended').textContent();
    const balanced = nextPreview(page, (state) => state.balanceSettings.enabled);
    await page.getByRole('button', { name: '使用推荐强度' }).click();
    const { sent, answer } = await balanced;
    assert.deepEqual(sent.editState.balanceSettings, { enabled: true, sensitivity: 0.5, strength: Number(recommended), scope: 'face' });
    assert.equal(answer.analysis.status, 'ready');
    assert.equal(answer.metrics.status, 'ready');
    await screenshot(page, 'editor-analysed');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('a paint stroke reaches the plug-in and changes the preview', async () => {
    const { page, problems, close } = await openEditor('stroke.png');
    await page.locator('#brush-controls').waitFor();
    await page.getByRole('radio', { name: '上色' }).click();
    await page.locator('#brush-color').fill('#00ff00');
    const strength = page.locator('#brush-sliders input[type=number]').nth(2);
    await strength.fill('1');
    await strength.press('Enter');
    const before = await previewPixels(page);

    const box = await page.locator('#brush-layer').boundingBox();
    const painted = nextPreview(page);
    await page.mouse.move(box.x + box.width * 0.3, box.y + box.height * 0.5);
    await page.mouse.down();
    for (let step = 1; step <= 20; step += 1)
        await page.mouse.move(box.x + box.width * (0.3 + step * 0.02), box.y + box.height * 0.5);
    await page.mouse.up();
    const { sent } = await painted;
    assert.equal(sent.editState.strokes.length, 1);
    const [stroke] = sent.editState.strokes;
    assert.equal(stroke.tool, 'paint');
    assert.equal(stroke.color, '#00ff00');
    assert.equal(stroke.strength, 1);
    assert.equal(stroke.size, 40);
    assert.ok(stroke.points.length > 10 && stroke.points.length <= 2048, `${stroke.points.length} points`);
    assert.ok(Math.abs(stroke.points[0][0] - 0.3) < 0.01 && Math.abs(stroke.points[0][1] - 0.5) < 0.01);

    await page.waitForFunction(() => document.querySelector('#preview-busy').hidden);
    const after = await previewPixels(page);
    // The band across the middle turned green.
    const row = 64 * 128 * 4;
    const middle = (pixels) => pixels.slice(row + 60 * 4, row + 64 * 4);
    assert.ok(meanDifference(middle(after), middle(before)) > 20, `${middle(before)} → ${middle(after)}`);
    assert.ok(after[row + 62 * 4 + 1] > after[row + 62 * 4], 'green dominates where painted');
    assert.match(await page.locator('#stroke-count').textContent(), /笔画 1 \/ 256/);
    await screenshot(page, 'editor-stroke');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('apply writes a new result and ends the session', async () => {
    const { page, problems, close, session } = await openEditor('applied.png');
    const exposure = page.locator('#basic-sliders input[type=number]').first();
    await exposure.fill('0.5');
    await exposure.press('Enter');
    await page.getByRole('button', { name: '应用' }).click();
    const dialog = page.locator('#result-dialog');
    await dialog.waitFor();
    const name = await page.locator('#result-name').textContent();
    assert.match(name, /^applied_edited_[0-9a-f]{12}\.png$/);
    assert.ok(readdirSync(resultsDir()).includes(name));
    await page.locator('#result-image').evaluate((image) => image.decode());
    assert.equal(await page.locator('#result-download').getAttribute('href'), `/api/download-image/${name}`);
    const gone = await sessionStatus(session.sessionId);
    assert.deepEqual([gone.status, gone.body.message], [404, SESSION_GONE]);
    // Nothing more can be sent from the ended editor.
    assert.equal(await page.getByRole('button', { name: '应用' }).isDisabled(), true);
    await screenshot(page, 'editor-applied');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('cancel deletes the session', async () => {
    const { page, problems, close, session } = await openEditor('cancelled.png');
    const deleted = page.waitForResponse((response) => response.request().method() === 'DELETE');
    await page.getByRole('button', { name: '取消' }).click();
    const response = await deleted;
    assert.equal(new URL(response.url()).pathname, `/api/color-adjustment/session/${session.sessionId}`);
    assert.deepEqual(await response.json(), { deleted: true, success: true });
    await page.locator('#message').filter({ hasText: '已取消调色' }).waitFor();
    assert.equal((await sessionStatus(session.sessionId)).status, 404);
    assert.deepEqual(readdirSync(resultsDir()).filter((file) => file.startsWith('cancelled_edited_')), []);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('the service\'s refusals are shown as it words them', async () => {
    const { page, problems, close, session } = await openEditor('vanishing.png');
    // The photo is removed under the session: the preview is refused.
    rmSync(join(resultsDir(), 'vanishing.png'));
    const refused = nextPreview(page);
    const exposure = page.locator('#basic-sliders input[type=number]').first();
    await exposure.fill('0.3');
    await exposure.press('Enter');
    const { status, answer } = await refused;
    assert.equal(status, 400);
    assert.equal(answer.success, false);
    assert.ok(answer.message);
    await page.locator('#message').filter({ hasText: answer.message }).waitFor();
    assert.deepEqual(pageProblems(problems), ['400 /api/color-adjustment/session/' + session.sessionId + '/preview']);
    await close();

    // An unknown session: the page says so and offers nothing to send.
    const unknown = await openPage(shared.browser);
    await shared.fotaro.grantCookie(unknown.page);
    await unknown.page.goto(`${shared.fotaro.baseUrl}/static/color-adjustment.html?sessionId=unknown`);
    await unknown.page.locator('#message').filter({ hasText: SESSION_GONE }).waitFor();
    assert.equal(await unknown.page.getByRole('button', { name: '应用' }).isDisabled(), true);
    assert.deepEqual(pageProblems(unknown.problems), ['404 /api/color-adjustment/session/unknown']);
    // No session named at all: nothing is asked.
    await unknown.page.goto(`${shared.fotaro.baseUrl}/static/color-adjustment.html`);
    await unknown.page.locator('#message').filter({ hasText: '缺少调色会话' }).waitFor();
    assert.equal(await unknown.page.getByRole('button', { name: '分析' }).isDisabled(), true);
    await unknown.close();
});

test('a plug-in passed over after it ended the program is named where the brushes are', async () => {
    // The reason as the service gives it after such a start, put into the
    // answer here: the program under test loads its plug-in normally.
    const reason = '手动修复模块上次加载时导致程序退出，已停用：/opt/fotaro/retouch_module';
    const session = await openSession('passed_over.png');
    const { page, close } = await openPage(shared.browser);
    await shared.fotaro.grantCookie(page);
    await page.route(`**/api/color-adjustment/session/${session.sessionId}`, async (route) => {
        const response = await route.fetch();
        const body = await response.json();
        body.capabilities = { ...body.capabilities, pluginDisabledReason: reason };
        await route.fulfill({ response, json: body });
    });
    await page.goto(session.editorUrl);
    await page.locator('body[data-ready=true]').waitFor();
    await page.locator('#brush-unavailable').filter({ hasText: reason }).waitFor({ state: 'visible' });
    await close();
});

test('调色 on a result opens the editor in a new tab, and its result comes back', async () => {
    writeHistory(shared.fotaro, ['c0ffee00c0ffee00c0ffee00c0ffee00']);
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await openFromHistory(page, 'c0ffee00c0ffee00c0ffee00c0ffee00');
    await page.locator('.result').first().waitFor();
    const tabOpened = page.context().waitForEvent('page');
    await page.locator('.result').first().getByRole('button', { name: '调色' }).click();
    const editor = await tabOpened;
    await editor.locator('body[data-ready=true]').waitFor();
    const address = new URL(editor.url());
    assert.equal(address.pathname, '/static/color-adjustment.html');
    assert.equal(address.searchParams.get('resultId'), 'c0ffee00c0ffee00c0ffee00c0ffee00_0');
    // The editor names the result as the main window does, not by its file's identifier.
    const label = await page.locator('.result-label').first().textContent();
    assert.equal(await editor.locator('#result-id').textContent(), label);
    assert.equal(await editor.title(), 'Fotaro - 调整色彩');
    await screenshot(editor, 'editor-from-main');

    await editor.getByRole('button', { name: '应用' }).click();
    await page.locator('.result-label', { hasText: `${label} · 调色` }).waitFor();
    assert.equal(await page.locator('.result').count(), 2);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});
