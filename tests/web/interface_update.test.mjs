// The update badge and dialog against the update routes' answers, played by
// route handlers in the page: an interface update applied with its progress
// and a restart, a mandatory full update followed to ready, a failed start,
// and the rollback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { pageProblems, screenshot } from './support/interface.mjs';

const shared = shareProgramAndBrowser();

function checkAnswer(fields) {
    return {
        has_update: true, current: '3.17', latest: '3.18', release_notes: '', download_url: '', update_type: 'static',
        mandatory: false, minimum_supported_version: '', error: null, ...fields,
    };
}

// Answers each request to path with the next of answers (the last one repeats)
// and records the requests.
function play(page, path, answers) {
    const requests = [];
    let next = 0;
    const handler = async (route) => {
        requests.push(route.request());
        const answer = answers[Math.min(next, answers.length - 1)];
        next += 1;
        const { status = 200, json, wait } = typeof answer === 'function' ? await answer() : answer;
        if (wait) await wait;
        await route.fulfill({ status, json });
    };
    return page.route((url) => url.pathname === path, handler).then(() => requests);
}

async function openWithUpdate(check) {
    const opened = await openPage(shared.browser);
    const checks = await play(opened.page, '/api/check_update', [{ json: check }]);
    await Promise.all([
        opened.page.waitForResponse((response) => new URL(response.url()).pathname === '/api/check_update'),
        opened.page.goto(shared.fotaro.interfaceUrl),
    ]);
    return { ...opened, checks };
}

test('an interface update: badge, notes, progress while it downloads, then restart', async () => {
    const { page, problems, close, checks } = await openWithUpdate(checkAnswer({ release_notes: '修复打印预览\n新增证件照尺寸' }));
    const badge = page.locator('#update-badge');
    await badge.filter({ hasText: '新版本 v3.18' }).waitFor();
    assert.equal(checks[0].method(), 'GET');
    assert.equal(await badge.evaluate((node) => node.classList.contains('mandatory')), false);

    // The apply answer waits until the page has shown the progress it polled.
    let release;
    const released = new Promise((resolve) => { release = resolve; });
    const applies = await play(page, '/api/apply_update', [{ json: { success: true, started: true, message: 'update ready' }, wait: released }]);
    const progress = await play(page, '/api/update_progress', [{
        json: { status: 'downloading', stage: 'downloading', progress: 50, downloaded: 2, total: 4, error: '', message: '正在下载界面文件' },
    }]);
    const restarts = await play(page, '/api/update/restart', [{ json: { success: true, message: 'restarting' } }]);

    await badge.click();
    const dialog = page.locator('#update-dialog');
    await dialog.locator('#update-versions').filter({ hasText: '当前版本 v3.17 → 新版本 v3.18（界面更新）' }).waitFor();
    assert.equal(await dialog.locator('#update-notes').textContent(), '修复打印预览\n新增证件照尺寸');
    await screenshot(page, 'update-dialog');
    await dialog.getByRole('button', { name: '立即更新' }).click();
    await dialog.locator('#update-progress[aria-valuenow="50"]').waitFor();
    assert.equal(await dialog.locator('#update-progress-text').textContent(), '正在下载界面文件 50%');
    release();
    await dialog.locator('#update-done').filter({ hasText: '界面更新已下载，重启后生效' }).waitFor();
    assert.equal(applies.length, 1);
    assert.equal(applies[0].method(), 'POST');
    assert.deepEqual(applies[0].postDataJSON(), {});
    assert.ok(progress.length >= 1);
    assert.equal(await dialog.locator('#update-progress').getAttribute('aria-valuenow'), '100');

    await dialog.getByRole('button', { name: '立即重启' }).click();
    await dialog.locator('#update-done').filter({ hasText: '正在重启…' }).waitFor();
    assert.equal(restarts.length, 1);
    assert.equal(restarts[0].method(), 'POST');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('a mandatory full update is followed to ready; a failed start shows its reason', async () => {
    const { page, problems, close } = await openWithUpdate(checkAnswer({ update_type: 'full', mandatory: true, latest: '3.20' }));
    const badge = page.locator('#update-badge');
    await badge.filter({ hasText: '必须更新 v3.20' }).waitFor();
    assert.equal(await badge.evaluate((node) => node.classList.contains('mandatory')), true);

    await play(page, '/api/apply_update', [
        { status: 502, json: { success: false, started: false, error: 'update server unreachable' } },
        { json: { success: true, started: true, message: '更新已开始' } },
    ]);
    // The run downloads until the test lets it be ready.
    let ready = false;
    await play(page, '/api/update_progress', [() => ({
        json: ready
            ? { status: 'ready', stage: 'ready', progress: 100, downloaded: 0, total: 0, error: '', message: '更新已准备好，即将重启' }
            : { status: 'running', stage: 'downloading', progress: 40, downloaded: 0, total: 0, error: '', message: '正在下载更新' },
    })]);

    await badge.click();
    const dialog = page.locator('#update-dialog');
    await dialog.locator('#update-versions').filter({ hasText: '→ 新版本 v3.20（完整更新，必须安装）' }).waitFor();
    await dialog.getByRole('button', { name: '立即更新' }).click();
    await dialog.locator('#update-message').filter({ hasText: 'update server unreachable' }).waitFor();
    assert.equal(await dialog.locator('#update-progress-box').isHidden(), true);

    await dialog.getByRole('button', { name: '立即更新' }).click();
    await dialog.locator('#update-progress[aria-valuenow="40"]').waitFor();
    assert.equal(await dialog.locator('#update-progress-text').textContent(), '正在下载更新 40%');
    assert.equal(await dialog.locator('#update-message').isHidden(), true);
    ready = true;
    await dialog.locator('#update-done').filter({ hasText: '更新已就绪，程序即将自动重启' }).waitFor();
    assert.equal(await dialog.locator('#update-progress').getAttribute('aria-valuenow'), '100');
    assert.equal(await dialog.getByRole('button', { name: '立即更新' }).isHidden(), true);

    assert.deepEqual(pageProblems(problems), ['502 /api/apply_update']);
    await close();
});

test('without an update there is no badge; the version opens the dialog and rolls back', async () => {
    const { page, problems, close, checks } = await openWithUpdate(checkAnswer({ has_update: false, latest: '3.17' }));
    const rollbacks = await play(page, '/api/update/rollback', [
        { json: { success: false, message: '没有可回滚的版本' } },
        { json: { success: true, message: '已回滚到 v3.16' } },
    ]);
    await page.locator('#version').filter({ hasText: '版本' }).waitFor();
    assert.equal(checks.length, 1);
    assert.equal(await page.locator('#update-badge').isHidden(), true);

    await page.locator('#version').click();
    const dialog = page.locator('#update-dialog');
    await dialog.locator('#update-versions').filter({ hasText: '当前版本 v3.17 · 已是最新版本' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: '立即更新' }).isHidden(), true);

    // Rollback asks first; cancelling sends nothing.
    await dialog.getByRole('button', { name: '回滚界面版本' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: '取消' }).click();
    assert.equal(rollbacks.length, 0);
    await dialog.getByRole('button', { name: '回滚界面版本' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: '回滚' }).click();
    await dialog.locator('#update-message').filter({ hasText: '没有可回滚的版本' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: '立即重启' }).isHidden(), true);
    await dialog.getByRole('button', { name: '回滚界面版本' }).click();
    await page.locator('#confirm-dialog').getByRole('button', { name: '回滚' }).click();
    await dialog.locator('#update-done').filter({ hasText: '已回滚到 v3.16，重启后生效' }).waitFor();
    assert.equal(await dialog.getByRole('button', { name: '立即重启' }).isVisible(), true);
    assert.deepEqual(rollbacks.map((request) => request.method()), ['POST', 'POST']);

    // 检查更新 asks again.
    await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === '/api/check_update'),
        dialog.getByRole('button', { name: '检查更新' }).click(),
    ]);
    await dialog.locator('#update-versions').filter({ hasText: '已是最新版本' }).waitFor();
    assert.equal(checks.length, 2);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('installed from a package, a full update names the package instead of offering to apply it', async () => {
    const hint = '新版本 v3.18 已发布。本机的 Fotaro 由系统软件包安装，不能在软件内完整更新：请下载新版安装包 fotaro_3.18_amd64.deb';
    const { page, problems, close } = await openWithUpdate(checkAnswer({
        update_type: 'full', package_install: true, install_hint: hint,
    }));
    const applies = await play(page, '/api/apply_update', [{ json: { success: true, started: true, message: '更新已开始' } }]);
    await page.locator('#update-badge').filter({ hasText: '新版本 v3.18' }).click();
    const dialog = page.locator('#update-dialog');
    await dialog.locator('#update-versions').filter({ hasText: '→ 新版本 v3.18（新版软件包）' }).waitFor();
    assert.equal(await dialog.locator('#update-package').textContent(), hint);
    assert.equal(await dialog.getByRole('button', { name: '立即更新' }).isHidden(), true);
    assert.equal(applies.length, 0);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});
