// The PS打开 button of a result: the refusal without Photoshop, the program
// path set with a right click (in the browser only a detected one), and a
// stand-in editor whose save comes back as an edited result.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { greyPng, openFromHistory, pageProblems, screenshot, writeHistory } from './support/interface.mjs';

const ID = '0f1e2d3c4b5a69788796a5b4c3d2e1f0';
const NOT_FOUND = '未找到 Photoshop，请右键“PS打开”手动配置路径';
const NEEDS_WINDOW = '请在 Fotaro 窗口中设置外部编辑器';
const shared = shareProgramAndBrowser();

// An editor at `editor` that, given its image (a working copy), waits for
// control/save, writes a 300×400 picture over it, then waits for control/quit (each at most 30 s).
function standInEditor(home, editor) {
    const control = join(home, 'control');
    mkdirSync(control, { recursive: true });
    const edited = join(home, 'edited.png');
    writeFileSync(edited, greyPng(300, 400));
    const waitFor = (name) => `i=0; while [ ! -e '${control}/${name}' ] && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done\n`;
    mkdirSync(dirname(editor), { recursive: true });
    writeFileSync(editor, `#!/bin/sh\n${waitFor('save')}cp '${edited}' "$1"\n${waitFor('quit')}`, { mode: 0o755 });
    return { editor, signal: (name) => writeFileSync(join(control, name), '') };
}

function isPath(pathname) {
    return (message) => new URL(message.url()).pathname === pathname;
}

test('PS打开 asks for the program, opens the result and brings each save back', async () => {
    writeHistory(shared.fotaro, [ID]);
    const [entry] = await (await shared.fotaro.request(`/api/history`)).json();
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await openFromHistory(page, ID);
    const original = page.locator('.result').filter({ hasNotText: '· PS 修改' });
    const button = original.getByRole('button', { name: 'PS打开' });

    // No Photoshop on this machine: the service's words tell what to do.
    const [refused] = await Promise.all([page.waitForResponse(isPath('/api/photoshop/open')), button.click()]);
    assert.equal(refused.request().method(), 'POST');
    assert.deepEqual(refused.request().postDataJSON(), { url: entry.results[0] });
    assert.equal(refused.status(), 400);
    await page.locator('.toast-error', { hasText: NOT_FOUND }).waitFor();

    // A right click sets the path; a file that is no program is refused in the dialog.
    await button.click({ button: 'right' });
    const dialog = page.locator('#photoshop-dialog');
    await dialog.locator('#photoshop-found').filter({ hasText: '未找到 Photoshop' }).waitFor();
    await dialog.locator('#photoshop-path').fill(join(shared.fotaro.home, 'missing.exe'));
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.locator('#photoshop-message').filter({ hasText: '指定的文件不存在或不是有效的 Photoshop 程序' }).waitFor();
    // A program of one's own needs the Fotaro window to confirm it; the browser has none.
    const own = standInEditor(shared.fotaro.home, join(shared.fotaro.home, 'tools', 'stand-in-editor'));
    await dialog.locator('#photoshop-path').fill(own.editor);
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.locator('#photoshop-message').filter({ hasText: NEEDS_WINDOW }).waitFor();
    await dialog.getByRole('button', { name: '关闭' }).click();

    // The same stand-in as GIMP on PATH is found by the program itself and may be saved.
    const { editor, signal } = standInEditor(shared.fotaro.home, join(shared.fotaro.bin, 'gimp'));
    await button.click({ button: 'right' });
    await dialog.locator('#photoshop-found').filter({ hasText: '已自动找到' }).waitFor();
    assert.equal(await dialog.locator('#photoshop-path').inputValue(), editor);
    await dialog.getByRole('button', { name: '保存' }).click();
    await page.locator('.toast', { hasText: 'Photoshop 路径已保存' }).waitFor();
    assert.equal(await dialog.isVisible(), false);
    const config = await (await shared.fotaro.request(`/api/photoshop/config`)).json();
    assert.deepEqual(config, { success: true, path: editor, exists: true, auto: false });

    // Opened: the card shows the watch; the editor's save arrives as a new result
    // and the original card keeps its own file and pixels.
    const naturalWidth = (card) => card.locator('img').evaluate((image) => image.decode().then(() => image.naturalWidth));
    const originalWidth = await naturalWidth(original);
    const originalBytes = await (await shared.fotaro.request(entry.results[0])).arrayBuffer();
    const [opened] = await Promise.all([page.waitForResponse(isPath('/api/photoshop/open')), button.click()]);
    const session = (await opened.json()).session_id;
    await original.locator('.ps-status', { hasText: '外部编辑器编辑中，覆盖原文件后自动回传' }).waitFor();
    signal('save');
    const edited = page.locator('.result', { hasText: '· PS 修改 1' });
    await edited.waitFor();
    await page.locator('.toast', { hasText: '已收到外部编辑器保存的修改（第 1 次）' }).waitFor();
    assert.equal(await naturalWidth(edited), 300);
    assert.notEqual(await edited.getAttribute('data-url'), entry.results[0]);
    assert.equal(await page.locator('.result').count(), 2);
    assert.equal(await naturalWidth(original), originalWidth);
    const originalNow = await (await shared.fotaro.request(entry.results[0])).arrayBuffer();
    assert.deepEqual(Buffer.from(originalNow), Buffer.from(originalBytes));
    await screenshot(page, 'photoshop-edited');

    // The editor ends: the watch is closed and the card says so.
    const [closed] = await Promise.all([
        page.waitForRequest(isPath(`/api/photoshop/close/${session}`)),
        Promise.resolve().then(() => signal('quit')),
    ]);
    assert.equal(closed.method(), 'POST');
    await original.locator('.ps-status', { hasText: '外部编辑器已关闭，收到 1 次修改' }).waitFor();

    assert.deepEqual(pageProblems(problems),
        ['400 /api/photoshop/open', '400 /api/photoshop/config', '400 /api/photoshop/config']);
    await close();
});
