// A photo opened with the program (a file manager's "open with"): named at
// launch it is loaded when the page opens; named by a later launch while the
// program runs it replaces the photo on the open page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { PORTRAIT, pageProblems, screenshot } from './support/interface.mjs';

const shared = shareProgramAndBrowser({ args: ['--no-such-option', PORTRAIT] });

// The name of the file the page holds as the customer's photo.
function loadedName(page) {
    return page.evaluate(async () => (await import('/static/js/state.js')).state.photo?.file.name ?? null);
}

test('the photo named at launch is loaded when the page opens, and a later launch replaces it', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#photo-info').filter({ hasText: '512×512 · PNG' }).waitFor();
    assert.ok(await page.locator('#photo-preview').isVisible());
    assert.equal(await loadedName(page), 'astronaut.png');
    // Handed over once: the page has it, the service no longer does.
    assert.equal((await shared.fotaro.request('/api/opened-photo')).status, 204);

    // A scanner's TIFF, which the page cannot show itself, comes through the intake as a JPEG.
    const later = join(shared.fotaro.home, 'later 照片.tiff');
    writeFileSync(later, execFileSync('convert', [PORTRAIT, '-resize', '400x400', 'tiff:-']));
    const { code, output } = await shared.fotaro.launchAgain([later]);
    assert.equal(code, 0, output);
    await page.locator('#photo-info').filter({ hasText: '400×400 · JPEG' }).waitFor();
    assert.equal(await loadedName(page), 'later 照片.jpg');
    await screenshot(page, 'main-opened-photo');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});
