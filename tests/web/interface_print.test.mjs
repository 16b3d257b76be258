// Printing from the interface through a private CUPS scheduler with the PDF
// printer: the sheet chosen on screen comes out as a PDF page of the paper's
// size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { rmSync } from 'node:fs';
import { promisify } from 'node:util';
import { openPage } from './support/browser.mjs';
import { PDF_PRINTER, pdfFacts, sharePrinterProgramAndBrowser } from './support/cupsd.mjs';
import { ID_PORTRAIT, makeLocalOneInch, openFromHistory, pageProblems, screenshot, writeHistory } from './support/interface.mjs';

const MM_PER_PT = 25.4 / 72;
const shared = sharePrinterProgramAndBrowser();

// The page's long and short side in millimetres.
function sidesMm({ width, height }) {
    return [Math.max(width, height) * MM_PER_PT, Math.min(width, height) * MM_PER_PT];
}

test('eight one-inch photos with guides print as one 6-inch PDF page', { skip: shared.unavailable || false }, async () => {
    writeHistory(shared.fotaro, ['5c0f1e2d3b4a59687766554433221100']);
    const { page, problems, close } = await openPage(shared.browser);
    // The remembered workspace settings arrive first, so they cannot replace the ones chosen below.
    await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === '/api/workspace-preferences'),
        page.goto(shared.fotaro.interfaceUrl),
    ]);
    await page.locator(`#printer option[value="${PDF_PRINTER}"]`).waitFor({ state: 'attached' });
    await page.locator('#printer').selectOption(PDF_PRINTER);
    await openFromHistory(page, '5c0f1e2d3b4a59687766554433221100');
    await page.locator('#sheet-image').waitFor();
    await page.locator('#paper-size').selectOption('6寸');
    await page.locator('#photo-count').fill('8');
    await page.locator('#guide-style').selectOption('full');
    await page.locator('#sheet-facts').filter({ hasText: /共 8 张 · \d+ 行 × \d+ 列 · 一寸 · 152×102 mm/ }).waitFor({ timeout: 60000 });

    const [printed] = await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === '/api/print/quick'),
        page.keyboard.press('Control+p'),
    ]);
    const sent = printed.request().postDataJSON();
    assert.equal(sent.config.printer, PDF_PRINTER);
    assert.equal(sent.config.paper_size, '6寸');
    const answer = await printed.json();
    assert.equal(printed.status(), 200, JSON.stringify(answer));
    await page.locator('.toast', { hasText: `已发送到打印机（任务 ${answer.job_id}）` }).waitFor();
    await screenshot(page, 'printed-to-pdf');

    const pdf = await shared.cupsd.jobPdf(answer.job_id);
    try {
        const facts = await pdfFacts(pdf);
        assert.equal(facts.pages, 1);
        const [long, short] = sidesMm(facts);
        assert.ok(Math.abs(long - 152) < 0.5 && Math.abs(short - 102) < 0.5, `page of ${long}×${short} mm`);
    } finally {
        rmSync(pdf, { force: true });
    }
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

// The photo's pixels of a PDF page rendered at `dpi`: a P6 PPM from pdftoppm.
async function renderedPage(pdf, dpi) {
    const { stdout } = await promisify(execFile)('pdftoppm', ['-r', String(dpi), '-singlefile', pdf],
        { encoding: 'buffer', maxBuffer: 64 * 1024 * 1024 });
    const header = /^P6\s+(\d+)\s+(\d+)\s+255\s/.exec(stdout.subarray(0, 64).toString('latin1'));
    assert.ok(header, 'pdftoppm gave no P6 picture');
    const [width, height] = [Number(header[1]), Number(header[2])];
    const pixels = stdout.subarray(header[0].length);
    const blue = (x, y) => {
        const i = (y * width + x) * 3;
        return Math.abs(pixels[i] - 0x43) < 24 && Math.abs(pixels[i + 1] - 0x8e) < 24 && Math.abs(pixels[i + 2] - 0xdb) < 24;
    };
    return { width, height, blue };
}

// The width and height in pixels of each connected blue area larger than 100 pixels.
function blueAreas({ width, height, blue }) {
    const seen = new Uint8Array(width * height);
    const boxes = [];
    for (let start = 0; start < width * height; ++start) {
        if (seen[start] || !blue(start % width, Math.floor(start / width))) continue;
        let [left, top, right, bottom, count] = [width, height, 0, 0, 0];
        const stack = [start];
        seen[start] = 1;
        while (stack.length) {
            const at = stack.pop();
            const [x, y] = [at % width, Math.floor(at / width)];
            [left, top, right, bottom] = [Math.min(left, x), Math.min(top, y), Math.max(right, x), Math.max(bottom, y)];
            ++count;
            for (const [nx, ny] of [[x + 1, y], [x - 1, y], [x, y + 1], [x, y - 1]]) {
                const next = ny * width + nx;
                if (nx >= 0 && ny >= 0 && nx < width && ny < height && !seen[next] && blue(nx, ny)) {
                    seen[next] = 1;
                    stack.push(next);
                }
            }
        }
        if (count > 100) boxes.push([right - left + 1, bottom - top + 1]);
    }
    return boxes;
}

test('本地换底 on blue, 一寸, twelve on a 7-inch sheet, prints at true size', { skip: shared.unavailable || false }, async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator(`#printer option[value="${PDF_PRINTER}"]`).waitFor({ state: 'attached' });
    await page.locator('#printer').selectOption(PDF_PRINTER);
    const made = await makeLocalOneInch(page, ID_PORTRAIT);
    const photo = await made.json();
    assert.equal(made.status(), 200, JSON.stringify(photo));
    assert.deepEqual([photo.width, photo.height, photo.dpi], [295, 413, 300]);
    // The sheet follows the new result.
    await page.locator('#sheet-source-name').filter({ hasText: '本地换底' }).waitFor();
    await page.locator('#paper-size').selectOption('7寸');
    await page.locator('#photo-size').selectOption('一寸');
    await page.locator('#photo-count').fill('12');
    await page.locator('#gap').fill('2');
    const facts = page.locator('#sheet-facts').filter({ hasText: /共 12 张 · \d+ 行 × \d+ 列 · 一寸 · 178×127 mm/ });
    await facts.waitFor({ timeout: 60000 });

    const [printed] = await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === '/api/print/quick'),
        page.keyboard.press('Control+p'),
    ]);
    const answer = await printed.json();
    assert.equal(printed.status(), 200, JSON.stringify(answer));
    const pdf = await shared.cupsd.jobPdf(answer.job_id);
    try {
        const facts = await pdfFacts(pdf);
        assert.equal(facts.pages, 1);
        const [long, short] = sidesMm(facts);
        assert.ok(Math.abs(long - 178) < 0.5 && Math.abs(short - 127) < 0.5, `page of ${long}×${short} mm`);
        // Each photo's background is one blue area around the person, as wide
        // as the photo (its top band) and reaching down its sides; CUPS may turn
        // the sheet onto the page, so the photo's 25 mm side is either way round.
        const DPI = 150;
        const photos = blueAreas(await renderedPage(pdf, DPI)).map((box) => box.map((px) => (px * 25.4) / DPI));
        assert.equal(photos.length, 12, `blue areas of ${JSON.stringify(photos)} mm`);
        for (const [w, h] of photos) {
            assert.ok(Math.abs(Math.min(w, h) - 25) < 0.5 && Math.max(w, h) < 35.5, `a photo background of ${w}×${h} mm`);
        }
    } finally {
        rmSync(pdf, { force: true });
    }
    assert.deepEqual(pageProblems(problems), []);
    await close();
});
