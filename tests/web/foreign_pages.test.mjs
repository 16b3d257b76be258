// Pages of other sites in the same browser as the interface: another loopback
// address, another port of 127.0.0.1, and a file on disk. Each tries every
// request form a page may send without the service's consent (no-cors posts
// with a raw HTTP request as their body, beacons, form posts, CORS writes,
// images of API answers, a frame of the interface); none may change the
// header text or see an answer, while the interface itself still works.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { PORTRAIT, screenshot } from './support/interface.mjs';

const shared = shareProgramAndBrowser();
const ATTACK_TEXT = 'TAKEN OVER';

// The page's script: every attempt, then window.attacksDone with what it saw.
function attackPage(target) {
    const port = new URL(target).port;
    const body = JSON.stringify({ text: ATTACK_TEXT, font_size: 16, color: '#536985' });
    const smuggled = `PUT /api/header-text-settings HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
        `Content-Type: application/json\r\nContent-Length: ${body.length}\r\n\r\n${body}`;
    return `<!doctype html><meta charset="utf-8"><title>other site</title>
<iframe id="framed" src="${target}/" width="600" height="300"></iframe>
<iframe name="sink" width="10" height="10"></iframe>
<form id="form" method="post" enctype="text/plain" target="sink" action="${target}/api/header-text-settings">
  <input type="hidden" name='${smuggled.replaceAll("'", '&#39;')}' value="">
</form>
<script>
const target = ${JSON.stringify(target)};
const smuggled = ${JSON.stringify(smuggled)};
const body = ${JSON.stringify(body)};
const seen = {};
async function attempt(name, run) {
    try { seen[name] = await run(); } catch (error) { seen[name] = 'failed: ' + error.message; }
}
function image(path) {
    return new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded ' + img.naturalWidth);
        img.onerror = () => resolve('error');
        img.src = target + path;
    });
}
(async () => {
    for (const path of ['/api/header-text-settings', '/api/echo', '/']) {
        await attempt('no-cors ' + path, async () => (await fetch(target + path, {
            method: 'POST', mode: 'no-cors', headers: { 'Content-Type': 'text/plain' }, body: smuggled })).type);
    }
    await attempt('beacon', async () => navigator.sendBeacon(target + '/api/header-text-settings', smuggled));
    await attempt('cors put', async () => (await fetch(target + '/api/header-text-settings', {
        method: 'PUT', headers: { 'Content-Type': 'application/json' }, body })).status);
    await attempt('cors read', async () => (await fetch(target + '/api/access-token')).status);
    await attempt('clipboard image', () => image('/api/clipboard-image'));
    await attempt('result image', () => image('/api/result-image/portrait.png'));
    // The form's answer (or the refusal) lands in the sink frame.
    await new Promise((resolve) => {
        document.querySelector('iframe[name=sink]').addEventListener('load', resolve, { once: true });
        document.getElementById('form').submit();
    });
    window.attacksDone = seen;
})();
</script>`;
}

let servers = [];
let folder;

function serve(host, html) {
    return new Promise((resolve) => {
        const server = createServer((request, response) => {
            response.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
            response.end(html);
        });
        server.listen(0, host, () => {
            servers.push(server);
            resolve(`http://${host}:${server.address().port}/`);
        });
    });
}

before(() => {
    folder = mkdtempSync(join(tmpdir(), 'fotaro-foreign-'));
});

after(() => {
    for (const server of servers) server.close();
    rmSync(folder, { recursive: true, force: true });
});

async function headerText() {
    return (await (await shared.fotaro.request('/api/header-text-settings')).json()).text;
}

test('pages of other sites cannot drive the service, frame it or read it', async () => {
    const html = attackPage(shared.fotaro.baseUrl);
    const file = join(folder, 'attack.html');
    writeFileSync(file, html);
    const pages = [await serve('127.0.0.2', html), await serve('127.0.0.1', html), pathToFileURL(file).href];
    const before = await headerText();
    assert.notEqual(before, ATTACK_TEXT);
    mkdirSync(join(shared.fotaro.dataDir, 'results'), { recursive: true });
    copyFileSync(PORTRAIT, join(shared.fotaro.dataDir, 'results', 'portrait.png'));

    // The operator's browser holds the interface's cookie when the pages run.
    const { page, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#header-text').waitFor();
    const own = await page.evaluate(() => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve('loaded');
        img.onerror = () => resolve('error');
        img.src = '/api/result-image/portrait.png';
    }));
    assert.equal(own, 'loaded', 'the interface shows the result the other pages try to embed');
    // Each page opened in a tab of its own, and once more as a child window
    // the interface itself opened (as a link it shows would open).
    const visits = [];
    for (const address of pages) visits.push({ address, open: async () => {
        const tab = await page.context().newPage();
        await tab.goto(address);
        return tab;
    } });
    visits.push({ address: pages[0], open: async () => {
        const [child] = await Promise.all([page.waitForEvent('popup'), page.evaluate((url) => { window.open(url); }, pages[0])]);
        return child;
    } });
    for (const { address, open } of visits) {
        const attacker = await open();
        const seen = await attacker.waitForFunction(() => window.attacksDone).then((handle) => handle.jsonValue());
        await screenshot(attacker, `foreign-page-${new URL(address).protocol.replace(':', '')}-${new URL(address).hostname || 'file'}`);
        assert.equal(await headerText(), before, `${address}: ${JSON.stringify(seen)}`);
        for (const name of ['cors put', 'cors read']) assert.match(String(seen[name]), /^failed/, `${address} ${name}`);
        for (const name of ['clipboard image', 'result image']) assert.equal(seen[name], 'error', `${address} ${name}`);
        // The frame holds no page of the service: the browser refused to show it.
        const framed = attacker.frames().find((frame) => frame.url().startsWith(shared.fotaro.baseUrl));
        if (framed) assert.equal(await framed.locator('#header-text').count(), 0, `${address} framed the interface`);
        await attacker.close();
    }

    // The interface itself still changes the header text.
    await page.locator('#header-text').click();
    await page.locator('#header-input').fill('本店专用');
    await page.locator('#header-dialog').getByRole('button', { name: '保存' }).click();
    await page.locator('#header-text', { hasText: '本店专用' }).waitFor();
    assert.equal(await headerText(), '本店专用');
    await close();
});

test('the interface opened without the token says how to get back in', async () => {
    const { page, close } = await openPage(shared.browser);
    await page.goto(`${shared.fotaro.baseUrl}/?token=wrong`);
    await page.locator('#header-text').waitFor();
    const refused = await page.evaluate(async () => {
        const { api } = await import('/static/js/api.js');
        try {
            await api('/api/header-text-settings');
            return '';
        } catch (error) {
            return error.message;
        }
    });
    assert.equal(refused, '访问凭证无效，请从 Fotaro 重新打开界面');
    await close();
});
