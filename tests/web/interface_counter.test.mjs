// The main window at the counter, customer after customer, against fotaro-demo
// (the RunningHub simulator in the same process, tasks of two seconds): the
// sheet and the printer get the newest customer, a refused file leaves nothing
// to submit, a quick second click asks before a second task, the photo is
// shown whole, Enter confirms a name, printing is off without printers and
// the top bar stays readable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { fotaroDemoBinary, waitFor } from './support/fotaro.mjs';
import { greyPng, openFromHistory, pageProblems, screenshot, writeHistory } from './support/interface.mjs';

// 600 × 800: an upright portrait, taller than the photo panel's box is wide.
const SAMPLE = readFileSync(fileURLToPath(new URL('../../assets/demo/sample_portrait.jpg', import.meta.url)));
const HEX_NAME = /[0-9a-f]{32}/;
const shared = shareProgramAndBrowser({ binary: fotaroDemoBinary(), args: ['--task-seconds', '2'] });

function customerPhoto(name) {
    return { name, mimeType: 'image/jpeg', buffer: SAMPLE };
}

async function loadPhoto(page, file) {
    await page.locator('#photo-input').setInputFiles(file);
    await page.locator('#photo-info').filter({ hasText: 'JPEG' }).waitFor();
}

// Generates the loaded photo on the given background; waits for its results
// and answers the first result's address.
async function generateOn(page, colour) {
    await page.locator(`#bg-swatches .swatch[data-color="${colour}"]`).click();
    const before = await page.locator('#tasks .task.success').count();
    await page.locator('#generate').click();
    await waitFor('the task to end', async () => (await page.locator('#tasks .task.success').count()) > before
        || (await page.locator('#tasks .task.failed').count()) > 0);
    assert.equal(await page.locator('#tasks .task.failed').count(), 0, await page.locator('#tasks').textContent());
    return page.locator('.result').first().getAttribute('data-url');
}

// Every layout preview the page asked for: the photo sent and the sheet answered.
function recordPreviews(page) {
    const previews = [];
    page.on('response', async (response) => {
        if (new URL(response.url()).pathname !== '/api/layout/preview' || !response.ok()) return;
        const sent = response.request().postDataJSON();
        if (sent.soft_proof || sent.icc_profile) return;
        previews.push({ photo: sent.image_b64, sheet: (await response.json()).preview_b64 });
    });
    return previews;
}

async function resultBase64(url) {
    return Buffer.from(await (await shared.fotaro.request(url)).arrayBuffer()).toString('base64');
}

test('two customers in a row: the sheet shows and prints the second, unless pinned', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    const previews = recordPreviews(page);
    let balanceAsks = 0;
    page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/api/account-balance') balanceAsks += 1;
    });
    const printed = [];
    await page.route('**/api/print/quick', async (route) => {
        printed.push(route.request().postDataJSON());
        await route.fulfill({ json: { success: true, job_id: printed.length } });
    });
    await page.goto(shared.fotaro.interfaceUrl);
    await waitFor('the first balance', async () => balanceAsks >= 1);

    await loadPhoto(page, customerPhoto('王小明.jpg'));
    const first = await generateOn(page, '#CC0000');
    await page.locator('#sheet-source-name').filter({ hasText: '王小明' }).waitFor();
    // The cloud charged the task: the badge asks for the balance again.
    await waitFor('the balance after the task', async () => balanceAsks >= 2);

    await loadPhoto(page, customerPhoto('李华.jpg'));
    const second = await generateOn(page, '#438EDB');
    assert.notEqual(second, first);
    await page.locator('#sheet-source-name').filter({ hasText: '李华' }).waitFor();
    assert.equal(await page.locator('#sheet-source-thumb').getAttribute('src'), second);
    await page.locator('.result.selected').filter({ hasText: '李华' }).waitFor();
    // Readable names, never a file's 32-digit identifier.
    for (const label of await page.locator('.result-label, .task-title, #sheet-source-name').allTextContents())
        assert.doesNotMatch(label, HEX_NAME);
    await page.locator('#sheet-print:not([disabled])').waitFor();
    await screenshot(page, 'counter-second-customer');

    await page.keyboard.press('Control+p');
    await waitFor('the print request', async () => printed.length === 1);
    const secondPhoto = await resultBase64(second);
    const secondSheet = previews.findLast((preview) => preview.photo === secondPhoto);
    assert.ok(secondSheet, 'no sheet was laid out from the second customer');
    assert.equal(printed[0].image_b64, secondSheet.sheet, 'the printed sheet is not the second customer\'s');
    const firstPhoto = await resultBase64(first);
    assert.notEqual(firstPhoto, secondPhoto);
    assert.ok(previews.some((preview) => preview.photo === firstPhoto), 'the first customer was never laid out');

    // Pinned, the sheet keeps its photo when other results arrive (the
    // oldest history entry, the first customer's, opened again).
    const history = await (await shared.fotaro.request('/api/history')).json();
    await page.locator('#sheet-pin').click();
    assert.equal(await page.locator('#sheet-pin').getAttribute('aria-pressed'), 'true');
    await openFromHistory(page, history.at(-1).id);
    await page.locator('.toast', { hasText: '已打开历史结果' }).waitFor();
    assert.equal(await page.locator('#sheet-source-thumb').getAttribute('src'), second);
    // Unpinned, the next results are followed again.
    await page.locator('#sheet-pin').click();
    await openFromHistory(page, history.at(-1).id);
    await waitFor('the sheet to follow', async () =>
        (await page.locator('#sheet-source-thumb').getAttribute('src')) !== second);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

// Files the photo panel or the service turns down.
const REFUSED = [
    { what: 'broken bytes', file: { name: 'broken.jpg', mimeType: 'image/jpeg', buffer: Buffer.from('not a picture') },
        message: '无法读取这张图片' },
    { what: 'a text file', file: { name: 'notes.txt', mimeType: 'text/plain', buffer: Buffer.from('hello') },
        message: '无法读取这张图片' },
    // The browser shows it; the service refuses it when it is submitted.
    { what: 'a photo too small', file: { name: 'tiny.png', mimeType: 'image/png', buffer: greyPng(64, 64) },
        message: '图片尺寸过小', submitted: true },
];

test('a refused file leaves nothing loaded, and 生成 cannot submit the previous customer', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    const submits = [];
    page.on('request', (request) => {
        if (new URL(request.url()).pathname === '/api/submit') submits.push(request);
    });
    await page.goto(shared.fotaro.interfaceUrl);
    for (const refused of REFUSED) {
        await loadPhoto(page, customerPhoto('上一位顾客.jpg'));
        await page.locator('#photo-input').setInputFiles(refused.file);
        if (refused.submitted) {
            await page.locator('#photo-info').filter({ hasText: 'PNG' }).waitFor();
            await page.locator('#generate').click();
        }
        await page.locator('#photo-error').filter({ hasText: refused.message }).waitFor();
        assert.ok(await page.locator('#photo-preview').isHidden(), refused.what);
        assert.equal(await page.locator('#photo-info').textContent(), '尚未载入照片', refused.what);
        const sent = submits.length;
        await page.locator('#generate').click();
        await page.locator('#photo-error').filter({ hasText: '请先载入一张照片' }).waitFor();
        assert.equal(submits.length, sent, `${refused.what}: the previous photo was submitted`);
    }
    const refusal = problems.indexOf('400 /api/submit');
    assert.ok(refusal >= 0, problems.join('\n'));
    problems.splice(refusal, 1);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('a second click on 生成 while the photo runs asks before a second task', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await loadPhoto(page, customerPhoto('张伟.jpg'));
    const submitted = page.waitForResponse((response) => new URL(response.url()).pathname === '/api/submit');
    await page.locator('#generate').click();
    await submitted;
    // The second click of a double-click after a quick upload.
    await page.locator('#generate').click();
    await page.locator('#confirm-dialog[open]').filter({ hasText: '已有任务在生成' }).waitFor();
    await page.locator('#confirm-dialog').getByRole('button', { name: '取消' }).click();
    assert.equal(await page.locator('#tasks .task').count(), 1);
    // Asked and confirmed, the second task goes.
    await page.locator('#generate').click();
    await page.locator('#confirm-dialog').getByRole('button', { name: '再生成一次' }).click();
    await page.locator('#tasks .task').nth(1).waitFor();
    assert.equal(await page.locator('#tasks .task').count(), 2);
    // Both end here: a task still running would record its history while a
    // later test of this program writes its own.
    await waitFor('both tasks to end', async () => (await page.locator('#tasks .task.success').count()) === 2);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('the loaded portrait is shown whole in a 1100 × 700 window', async () => {
    const { page, problems, close } = await openPage(shared.browser, { width: 1100, height: 700 });
    await page.goto(shared.fotaro.interfaceUrl);
    await loadPhoto(page, customerPhoto('portrait.jpg'));
    const shown = await page.locator('#photo-preview').evaluate((image) => {
        const box = image.getBoundingClientRect();
        const zone = image.closest('.dropzone').getBoundingClientRect();
        // The picture drawn inside the element's box, as object-fit contain draws it.
        const scale = Math.min(box.width / image.naturalWidth, box.height / image.naturalHeight);
        const [width, height] = [image.naturalWidth * scale, image.naturalHeight * scale];
        const left = box.left + (box.width - width) / 2;
        const top = box.top + (box.height - height) / 2;
        const zoneEdges = [zone.left, zone.top, zone.right, zone.bottom];
        return { left, top, right: left + width, bottom: top + height, zone: zoneEdges };
    });
    const [left, top, right, bottom] = shown.zone;
    assert.ok(shown.left >= left && shown.top >= top && shown.right <= right && shown.bottom <= bottom,
        `picture ${JSON.stringify(shown)} is cut by its box`);
    assert.ok(shown.bottom - shown.top > 100, 'the picture is drawn too small to judge');
    await screenshot(page, 'photo-whole-1100x700');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('Enter in the name dialog confirms the name', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#preset-save').click();
    await page.locator('#name-dialog[open]').waitFor();
    await page.locator('#name-input').fill('门店六寸');
    const [stored] = await Promise.all([
        page.waitForRequest((request) => new URL(request.url()).pathname === '/api/quick-print-config'
            && request.method() === 'POST'),
        page.locator('#name-input').press('Enter'),
    ]);
    assert.equal(stored.postDataJSON().at(-1).name, '门店六寸');
    await page.locator('#quick-preset option', { hasText: '门店六寸' }).waitFor({ state: 'attached' });
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('打印 is off with the reason when no printer is listed', async () => {
    writeHistory(shared.fotaro, ['0f1e2d3c4b5a69788796a5b4c3d2e1f0']);
    const { page, problems, close } = await openPage(shared.browser);
    await page.route('**/api/printers', (route) => route.fulfill({ json: { printers: [], default: '' } }));
    await page.goto(shared.fotaro.interfaceUrl);
    await openFromHistory(page, '0f1e2d3c4b5a69788796a5b4c3d2e1f0');
    await page.locator('#sheet-save:not([disabled])').waitFor();
    assert.ok(await page.locator('#sheet-print').isDisabled());
    assert.match(await page.locator('#sheet-print').getAttribute('title'), /未找到打印机/);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

// WCAG contrast of two sRGB colours given as [r, g, b] 0-255.
function contrast(first, second) {
    const luminance = (rgb) => {
        const [r, g, b] = rgb.map((value) => {
            const c = value / 255;
            return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
        });
        return 0.2126 * r + 0.7152 * g + 0.0722 * b;
    };
    const [light, dark] = [luminance(first), luminance(second)].sort((a, b) => b - a);
    return (light + 0.05) / (dark + 0.05);
}

test('top-bar buttons keep readable text on hover', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    for (const name of ['签到', '背景制作', '历史记录']) {
        const button = page.locator('.topbar-actions').getByRole('button', { name, exact: true });
        await button.hover();
        const colours = await button.evaluate((element) => {
            const parse = (text) => text.match(/[\d.]+/g).map(Number);
            const style = getComputedStyle(element);
            return { text: parse(style.color), back: parse(style.backgroundColor) };
        });
        // The button's own background over the lighter end of the bar's gradient.
        const bar = [0x1f, 0x5f, 0xbf];
        const alpha = colours.back[3] ?? 1;
        const behind = bar.map((value, i) => colours.back[i] * alpha + value * (1 - alpha));
        const ratio = contrast(colours.text.slice(0, 3), behind);
        assert.ok(ratio >= 4.5, `${name}: contrast ${ratio.toFixed(2)} on hover`);
    }
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

// Boxes that share a point (touching edges do not count).
function overlapping(a, b) {
    return a.x + 1 < b.x + b.width && b.x + 1 < a.x + a.width && a.y + 1 < b.y + b.height && b.y + 1 < a.y + a.height;
}

// The main panels and the controls that must stay apart and in view.
const PANELS = ['.brand', '#header-text', '#key-pill', '#open-checkin', '#open-tutorial', '#open-background',
    '#open-history', '.column-input', '.column-results', '.column-sheet'];
const INSIDE = [['#generate', '.column-input'], ['#sheet-print', '.column-sheet'], ['#sheet-save', '.column-sheet'],
    ['#save-all', '.column-results'], ['#results-heading', '.column-results']];

test('a window of 750 × 460 (GDK_SCALE=2) lays out without overlap', async () => {
    writeHistory(shared.fotaro, ['1e2d3c4b5a69788796a5b4c3d2e1f00f']);
    const { page, problems, close } = await openPage(shared.browser, { width: 750, height: 460 });
    await page.goto(shared.fotaro.interfaceUrl);
    await loadPhoto(page, customerPhoto('portrait.jpg'));
    await openFromHistory(page, '1e2d3c4b5a69788796a5b4c3d2e1f00f');
    await page.locator('#sheet-image').waitFor();
    await page.locator('.toast').first().waitFor({ state: 'detached' });
    const boxes = {};
    for (const selector of [...PANELS, ...INSIDE.flat()]) {
        const element = page.locator(selector).first();
        boxes[selector] = (await element.isVisible()) ? await element.boundingBox() : null;
    }
    await screenshot(page, 'main-750x460');
    const shown = PANELS.filter((selector) => boxes[selector]);
    for (const [i, first] of shown.entries()) {
        const box = boxes[first];
        assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= 751 && box.y + box.height <= 461,
            `${first} leaves the window: ${JSON.stringify(box)}`);
        for (const second of shown.slice(i + 1))
            assert.ok(!overlapping(box, boxes[second]), `${first} overlaps ${second}`);
    }
    for (const [inner, outer] of INSIDE) {
        const [a, b] = [boxes[inner], boxes[outer]];
        assert.ok(a && b, `${inner} is not shown`);
        assert.ok(a.x >= b.x - 1 && a.y >= b.y - 1 && a.x + a.width <= b.x + b.width + 1
            && a.y + a.height <= b.y + b.height + 1, `${inner} sticks out of ${outer}`);
    }
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('镜像 on a result adds the photo turned left to right as a new result', async () => {
    writeHistory(shared.fotaro, ['2d3c4b5a69788796a5b4c3d2e1f00f1e']);
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await openFromHistory(page, '2d3c4b5a69788796a5b4c3d2e1f00f1e');
    const source = page.locator('.result').first();
    await source.waitFor();
    const label = await source.locator('.result-label').textContent();
    await source.getByRole('button', { name: '镜像' }).click();
    const mirrored = page.locator('.result').filter({ hasText: `${label} · 镜像` });
    await mirrored.waitFor();
    assert.equal(await page.locator('.result').count(), 2);
    await page.locator('#sheet-source-name').filter({ hasText: '镜像' }).waitFor();
    // Row 200 of each, read left to right: the new one is the old one reversed.
    const rows = await page.$$eval('.result img', (images) => Promise.all(images.map(async (image) => {
        await image.decode();
        const canvas = document.createElement('canvas');
        [canvas.width, canvas.height] = [image.naturalWidth, image.naturalHeight];
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        return [...context.getImageData(0, 200, image.naturalWidth, 1).data];
    })));
    const [turned, original] = rows;
    assert.equal(turned.length, original.length);
    const width = original.length / 4;
    let differing = 0;
    for (let x = 0; x < width; x += 1) {
        for (let c = 0; c < 3; c += 1)
            if (Math.abs(turned[x * 4 + c] - original[(width - 1 - x) * 4 + c]) > 2) differing += 1;
    }
    assert.equal(differing, 0);
    assert.notDeepEqual(turned, original);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});
