// Generation in the browser against fotaro-demo (the RunningHub simulator in
// demo mode as the demo's own cloud process, tasks of four seconds): progress with the
// workflow's steps and the result, a cloud refusal shown to the user, cancel.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { request } from 'node:https';
import { fileURLToPath } from 'node:url';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { fotaroDemoBinary, waitFor } from './support/fotaro.mjs';
import { pageProblems, screenshot } from './support/interface.mjs';

const SAMPLE = fileURLToPath(new URL('../../assets/demo/sample_portrait.jpg', import.meta.url));
const NODES = ['加载图像', '换装', '发型', '背景替换', '高清放大'];
const shared = shareProgramAndBrowser({ binary: fotaroDemoBinary(), args: ['--task-seconds', '4'] });

// Sends a scenario to the simulator's control route. Its certificate comes
// from the demo's own throw-away CA, and it is reached on 127.0.0.1 directly.
function simulatorScenario(scenario) {
    const found = /demo: RunningHub simulator \(process \d+\) at port (\d+)/.exec(shared.fotaro.output());
    assert.ok(found, 'the demo did not say where its simulator listens');
    const body = JSON.stringify(scenario);
    return new Promise((resolve, reject) => {
        const sending = request({
            host: '127.0.0.1', port: Number(found[1]), path: '/_sim/scenario', method: 'POST', rejectUnauthorized: false,
            headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) },
        }, (answer) => {
            answer.resume();
            answer.on('end', () => (answer.statusCode === 200 ? resolve() : reject(new Error(`scenario ${answer.statusCode}`))));
        });
        sending.on('error', reject);
        sending.end(body);
    });
}

// Loads the sample portrait, picks the red background and generates; the new task's view.
async function generateRed(page) {
    await page.goto(shared.fotaro.interfaceUrl);
    await page.locator('#photo-input').setInputFiles(SAMPLE);
    await page.locator('#photo-info').filter({ hasText: 'JPEG' }).waitFor();
    await page.locator('#bg-swatches .swatch[data-color="#CC0000"]').click();
    await page.locator('#generate').click();
    const task = page.locator('#tasks .task').first();
    await task.waitFor();
    return task;
}

test('a task shows its steps and percent, then its red-background result', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    const task = await generateRed(page);
    const nodes = [];
    const percents = [];
    while (!(await task.evaluate((view) => view.classList.contains('success')))) {
        const detail = await task.locator('.task-detail').textContent();
        const node = /节点：(\S+)/.exec(detail)?.[1];
        if (node && nodes.at(-1) !== node) {
            nodes.push(node);
            if (nodes.length === 1) await screenshot(page, 'generate-progress');
        }
        percents.push(Number(await task.locator('.bar').getAttribute('aria-valuenow')));
        assert.ok(percents.length < 600, 'the task did not end');
        await page.waitForTimeout(100);
    }
    assert.ok(nodes.length >= 1, 'no step was named');
    let next = 0;
    for (const node of nodes) {
        next = NODES.indexOf(node, next);
        assert.ok(next >= 0, `unknown or out of order: ${node} in ${nodes}`);
    }
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'the bar went back');
    assert.equal(await task.locator('.task-percent').textContent(), '100%');

    // The result made from the photo, on the chosen red.
    const image = page.locator('.result img').first();
    await image.waitFor();
    const corner = await image.evaluate(async (element) => {
        await element.decode();
        const canvas = document.createElement('canvas');
        canvas.width = element.naturalWidth;
        canvas.height = element.naturalHeight;
        const context = canvas.getContext('2d');
        context.drawImage(element, 0, 0);
        return { size: [element.naturalWidth, element.naturalHeight], pixel: [...context.getImageData(2, 2, 1, 1).data] };
    });
    assert.deepEqual(corner.size, [514, 720]);
    corner.pixel.slice(0, 3).forEach((value, i) => assert.ok(Math.abs(value - [204, 0, 0][i]) <= 3, `corner ${corner.pixel}`));
    await screenshot(page, 'generate-result');
    const history = await (await shared.fotaro.request(`/api/history`)).json();
    assert.equal(history.length, 1);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('a refusal of the cloud is shown in its words and the bar stops', async () => {
    await simulatorScenario({ faults: [{ endpoint: 'create', kind: 'code', status: 433, message: 'VALIDATE_PROMPT_FAILED', times: 1 }] });
    const { page, problems, close } = await openPage(shared.browser);
    const task = await generateRed(page);
    await page.locator('#tasks .task.failed').waitFor();
    assert.match(await task.locator('.task-detail').textContent(), /工作流校验失败，请检查工作流设置中的节点映射 \(RunningHub code=433\)/);
    assert.equal(await task.locator('.task-state').textContent(), '失败');
    assert.ok(Number(await task.locator('.bar').getAttribute('aria-valuenow')) < 100);
    await page.locator('.toast', { hasText: '工作流校验失败' }).first().waitFor();
    await screenshot(page, 'generate-failed');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('a running task is cancelled from its own bar, in the cloud too', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    const task = await generateRed(page);
    const id = await task.getAttribute('data-task-id');
    // Once the cloud has the task.
    await waitFor('the cloud task', async () =>
        ['QUEUED', 'PROCESSING'].includes((await (await shared.fotaro.request(`/api/status/${id}`)).json()).state));
    await task.getByRole('button', { name: '取消' }).click();
    await page.locator('.toast', { hasText: '任务已取消，云端任务已停止' }).waitFor();
    await page.locator('#tasks .task.cancelled').waitFor();
    assert.equal(await task.locator('.task-state').textContent(), '已取消');
    const status = await (await shared.fotaro.request(`/api/status/${id}`)).json();
    assert.equal(status.state, 'CANCELLED');
    // No result of it arrives: a task of the same four seconds started after it
    // runs to its end, by which time the cancelled one would have ended too, and
    // only the later task's results are shown.
    await page.locator('#generate').click();
    const later = page.locator(`#tasks .task:not([data-task-id="${id}"])`).first();
    await later.waitFor();
    const laterId = await later.getAttribute('data-task-id');
    await page.locator(`#tasks .task.success[data-task-id="${laterId}"]`).waitFor();
    const laterStatus = await (await shared.fotaro.request(`/api/status/${laterId}`)).json();
    const laterResults = laterStatus.results.filter((result) => result.url).length;
    assert.ok(laterResults > 0);
    await waitFor('the later results', async () => (await page.locator('.result').count()) >= laterResults);
    assert.equal(await page.locator('.result').count(), laterResults);
    assert.equal((await (await shared.fotaro.request(`/api/status/${id}`)).json()).state, 'CANCELLED');
    await screenshot(page, 'generate-cancelled');
    assert.deepEqual(pageProblems(problems), []);
    await close();
});

test('the 工作流 page lists the demo workflow and saves only a mapping it has', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    await page.goto(shared.fotaro.interfaceUrl);
    await page.getByRole('button', { name: '工作流', exact: true }).click();
    const dialog = page.locator('#workflow-dialog');
    await dialog.locator('#workflow-id').fill('1900000000000000001');
    await dialog.getByRole('button', { name: '读取节点' }).click();
    await dialog.locator('#workflow-nodes').filter({ hasText: '共 11 个节点' }).waitFor();
    // Proposed from the nodes' types, fields and titles.
    assert.equal(await dialog.locator('select[data-role="photo"]').inputValue(), '35/image');
    assert.equal(await dialog.locator('select[data-role="seed"]').inputValue(), '45/seed');
    await screenshot(page, 'workflow');
    await dialog.getByRole('button', { name: '保存' }).click();
    await page.locator('.toast', { hasText: '工作流设置已保存' }).waitFor();
    // A node the workflow lacks is refused before anything is saved.
    const refused = await shared.fotaro.request('/api/workflow-profile', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ nodes: { seed: { nodeId: '999', fieldName: 'seed' } } }),
    });
    assert.equal(refused.status, 400);
    assert.match((await refused.json()).error, /工作流中没有节点 999/);
    assert.deepEqual(pageProblems(problems), []);
    await close();
});
