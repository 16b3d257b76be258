// The update badge and dialog: against the real program and update_sim, an
// interface update applied end to end, then a later full update through the
// full channel, and a stalled download cancelled; against answers played by
// route handlers in the page, a mandatory full update followed to ready, a
// failed start, and the rollback.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { startFotaro, waitFor } from './support/fotaro.mjs';
import { pageProblems, screenshot } from './support/interface.mjs';

const SOURCE_DIR = join(import.meta.dirname, '..', '..');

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

// Fotaro 3.17 (the test entry, which trusts update_sim's authority) installed
// in a folder of its own, its shipped static/ the tree's, and update_sim: static 3.18 and full 3.18 published at start; SIGUSR1
// makes it publish full 3.19.
async function startInstalledWithUpdateSim({ faults = [] } = {}) {
    const root = mkdtempSync(join(tmpdir(), 'fotaro-update-web-'));
    const install = join(root, 'install');
    const published = join(root, 'published');
    mkdirSync(install);
    mkdirSync(join(published, 'js'), { recursive: true });
    writeFileSync(join(published, 'js', 'update-probe.js'), '// interface 3.18\n');
    copyFileSync(process.env.FOTARO_TEST_ENTRY_BINARY, join(install, 'fotaro'));
    chmodSync(join(install, 'fotaro'), 0o755);
    symlinkSync(join(SOURCE_DIR, 'static'), join(install, 'static'));
    copyFileSync(join(SOURCE_DIR, 'deployment.json'), join(install, 'deployment.json'));

    const sim = spawn(process.env.FOTARO_UPDATE_SIM_BINARY, [
        '--folder', join(root, 'sim'), '--publish-static', published, '--static-version', '3.18',
        '--publish', join(install, 'fotaro'), '--version', '3.18',
        '--then-publish', join(install, 'fotaro'), '--then-version', '3.19',
        ...faults.flatMap((fault) => ['--fault', fault]),
    ], { stdio: ['ignore', 'pipe', 'inherit'] });
    let printed = '';
    sim.stdout.on('data', (chunk) => { printed += chunk; });
    const lines = await waitFor('update_sim', () => /static-files: /.test(printed) && printed);
    const field = (name) => new RegExp(`^${name}: (.*)$`, 'm').exec(lines)[1];
    copyFileSync(field('public-key'), join(install, 'update_public_key.txt'));
    const fotaro = await startFotaro({
        binary: join(install, 'fotaro'),
        env: {
            FOTARO_UPDATE_SERVER_URL: field('base-url'),
            FOTARO_FULL_UPDATE_BASE_URL: field('base-url'),
            FOTARO_TEST_CA_FILE: field('ca'),
        },
    });
    return {
        fotaro,
        install,
        publishLater: () => {
            sim.kill('SIGUSR1');
            return waitFor('the later release', () => printed.includes('published: 3.19'));
        },
        async stop() {
            await fotaro.stop();
            sim.kill('SIGTERM');
            await new Promise((resolve) => (sim.exitCode !== null ? resolve() : sim.on('exit', resolve)));
            rmSync(root, { recursive: true, force: true });
        },
    };
}

function digest(file) {
    return createHash('sha256').update(readFileSync(file)).digest('hex');
}

test('an interface update offered beside a full one applies through the static route; a later full one through the full route', async () => {
    const installed = await startInstalledWithUpdateSim();
    const { page, problems, close } = await openPage(shared.browser);
    try {
        const applies = [];
        page.on('request', (request) => {
            const path = new URL(request.url()).pathname;
            if (path === '/api/update/apply' || path === '/api/apply_update') applies.push(path);
        });
        const executable = digest(join(installed.install, 'fotaro'));
        await page.goto(installed.fotaro.interfaceUrl);
        const badge = page.locator('#update-badge');
        await badge.filter({ hasText: '新版本 v3.18' }).waitFor();
        await badge.click();
        const dialog = page.locator('#update-dialog');
        await dialog.locator('#update-versions').filter({ hasText: '当前版本 v3.17 → 新版本 v3.18（界面更新）' }).waitFor();
        await screenshot(page, 'update-dialog');
        await dialog.getByRole('button', { name: '立即更新' }).click();
        await dialog.locator('#update-done').filter({ hasText: '界面更新已下载，重启后生效' }).waitFor();
        assert.deepEqual(applies, ['/api/update/apply']);
        assert.equal(await dialog.locator('#update-progress').getAttribute('aria-valuenow'), '100');
        assert.equal(await dialog.getByRole('button', { name: '立即重启' }).isVisible(), true);
        const asset = await installed.fotaro.request('/static/js/update-probe.js');
        assert.equal(await asset.text(), '// interface 3.18\n');
        assert.equal(digest(join(installed.install, 'fotaro')), executable);

        // 3.18 is active: the full 3.18 is no update; the later 3.19 is one, and
        // it runs in the full channel (here it ends for want of the updater).
        await installed.publishLater();
        await dialog.getByRole('button', { name: '检查更新' }).click();
        await dialog.locator('#update-versions').filter({ hasText: '当前版本 v3.18 → 新版本 v3.19（完整更新）' }).waitFor();
        await dialog.getByRole('button', { name: '立即更新' }).click();
        await dialog.locator('#update-message').filter({ hasText: '更新失败：' }).waitFor();
        assert.deepEqual(applies, ['/api/update/apply', '/api/apply_update']);
        const progress = await (await installed.fotaro.request('/api/update_progress')).json();
        assert.equal(progress.stage, 'error');
        assert.match(progress.error, /updater/);
        assert.equal(digest(join(installed.install, 'fotaro')), executable);
        assert.deepEqual(pageProblems(problems), []);
    } finally {
        await close();
        await installed.stop();
    }
});

test('an interface update whose download stalls is cancelled from the dialog', async () => {
    const installed = await startInstalledWithUpdateSim({
        faults: ['/releases/fotaro/v3.18/static/js/update-probe.js=stall,bytes=0,delay_ms=60000'],
    });
    const { page, problems, close } = await openPage(shared.browser);
    try {
        await page.goto(installed.fotaro.interfaceUrl);
        await page.locator('#update-badge').filter({ hasText: '新版本 v3.18' }).click();
        const dialog = page.locator('#update-dialog');
        await dialog.getByRole('button', { name: '立即更新' }).click();
        await dialog.getByRole('button', { name: '取消更新' }).click();
        await dialog.locator('#update-message').filter({ hasText: '更新已取消' }).waitFor();
        assert.equal(await dialog.getByRole('button', { name: '取消更新' }).isHidden(), true);
        assert.equal(await dialog.getByRole('button', { name: '立即更新' }).isVisible(), true);
        assert.equal((await installed.fotaro.request('/static/js/update-probe.js')).status, 404);
        assert.deepEqual(pageProblems(problems), []);
    } finally {
        await close();
        await installed.stop();
    }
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
