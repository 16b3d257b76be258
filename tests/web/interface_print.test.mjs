// Printing from the interface through a private CUPS scheduler with the PDF
// printer: the sheet chosen on screen comes out as a PDF page of the paper's
// size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { openPage } from './support/browser.mjs';
import { PDF_PRINTER, pdfFacts, sharePrinterProgramAndBrowser } from './support/cupsd.mjs';
import { openFromHistory, pageProblems, screenshot, writeHistory } from './support/interface.mjs';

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
