// Print calibration from the interface, printing through the PDF printer of a
// private cupsd: the calibration sheet printed, the rulers' measures stored,
// the quick-print preset marked as calibrated, a sheet printed with the
// correction reported, and the correction reset.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage } from './support/browser.mjs';
import { sharePrinterProgramAndBrowser } from './support/cupsd.mjs';
import { openFromHistory, pageProblems, screenshot, writeHistory } from './support/interface.mjs';

const shared = sharePrinterProgramAndBrowser();

async function toastSaying(page, text) {
    await page.locator('.toast').filter({ hasText: text }).last().waitFor();
}

test('the calibration dialog prints the sheet, stores the measures and the print reports them', async (t) => {
    if (shared.unavailable) return t.skip(shared.unavailable);
    writeHistory(shared.fotaro, ['c0ffee00c0ffee00c0ffee00c0ffee00']);
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#printer option[value="FotaroPDF"]').waitFor({ state: 'attached' });
    await page.locator('#paper-size').selectOption('A4');

    await page.getByRole('button', { name: '打印校准…' }).click();
    const dialog = page.locator('#calibration-dialog');
    await dialog.getByText('FotaroPDF · A4').waitFor();
    await dialog.getByText('此打印机和纸张尚未校准').waitFor();
    await dialog.getByRole('button', { name: '打印校准页' }).click();
    await toastSaying(page, /校准页已发送到打印机（任务 \d+）/);
    await dialog.getByText('本纸张的标尺：横向 100 mm，纵向 100 mm').waitFor();

    // A measure beyond 5 % is refused with the service's words.
    await dialog.locator('#calibration-horizontal').fill('106');
    await dialog.locator('#calibration-vertical').fill('99');
    await dialog.getByRole('button', { name: '保存校准' }).click();
    await toastSaying(page, '测量值必须在标尺长度的 95%–105% 之间');

    await dialog.locator('#calibration-horizontal').fill('101');
    await dialog.getByRole('button', { name: '保存校准' }).click();
    await dialog.getByText(/已校准：短边 99\.01%，长边 101\.01%/).waitFor();
    await screenshot(page, 'print-calibration');
    await dialog.getByRole('button', { name: '关闭' }).click();

    // A preset on the calibrated printer is marked.
    await page.locator('#preset-save').click();
    await page.locator('#name-dialog #name-input').fill('柜台 A4');
    await page.locator('#name-dialog').getByRole('button', { name: '确定' }).click();
    await page.locator('#quick-preset option', { hasText: '柜台 A4（已校准）' }).waitFor({ state: 'attached' });

    await openFromHistory(page, 'c0ffee00c0ffee00c0ffee00c0ffee00');
    await page.locator('#sheet-print:not([disabled])').waitFor();
    await page.locator('#sheet-print').click();
    await toastSaying(page, /已发送到打印机（任务 \d+）.*已按校准缩放/);

    await page.getByRole('button', { name: '打印校准…' }).click();
    await dialog.getByRole('button', { name: '重置校准' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: '重置' }).click();
    await dialog.getByText('此打印机和纸张尚未校准').waitFor();

    // Soft-proofing needs a profile first.
    await dialog.getByRole('button', { name: '关闭' }).click();
    await page.locator('#soft-proof').click();
    await toastSaying(page, '请先选择 ICC 配置');
    assert.equal(await page.locator('#soft-proof').isChecked(), false);
    // The one refusal is the measure beyond 5 %.
    assert.deepEqual(pageProblems(problems), ['400 /api/print/calibration/apply']);
    await close();
});
