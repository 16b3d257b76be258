// Clothing and hairstyle preview cards: the shipped catalogue by tab with its
// pictures, the choice sent as prompt texts, and the pictures a catalogue
// does not ship locally.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, shareProgramAndBrowser } from './support/browser.mjs';
import { PORTRAIT, pageProblems, screenshot } from './support/interface.mjs';

const shared = shareProgramAndBrowser();

// Chromium does not hand a request body holding a file to the test, so the
// page records the text fields of each form it sends to /api/submit.
function recordSubmittedForms(page) {
    return page.addInitScript(() => {
        window.submittedForms = [];
        const send = window.fetch;
        window.fetch = (path, init = {}) => {
            if (String(path) === '/api/submit' && init.body instanceof FormData) {
                window.submittedForms.push(Object.fromEntries([...init.body.entries()].filter(([, value]) => typeof value === 'string')));
            }
            return send(path, init);
        };
    });
}

function lastSubmitted(page) {
    return page.evaluate(() => window.submittedForms.at(-1));
}

// The names on the cards of one category, 不指定 first.
function cardNames(page, categoryId) {
    return page.locator(`#preset-tab-panel .preset-group[data-category="${categoryId}"] .preset-card`)
        .evaluateAll((cards) => cards.map((card) => card.getAttribute('aria-label')));
}

function card(page, categoryId, name) {
    return page.locator(`.preset-group[data-category="${categoryId}"] .preset-card[aria-label="${name}"]`);
}

test('cards by tab with their pictures; the chosen ones are sent as their prompts', async () => {
    const catalogue = await (await shared.fotaro.request(`/api/options`)).json();
    const category = (id) => catalogue.categories.find((item) => item.id === id);
    const { page, problems, close } = await openPage(shared.browser);
    await recordSubmittedForms(page);
    await page.goto(shared.fotaro.interfaceUrl);

    const tabs = page.locator('#preset-tabs [role=tab]');
    await page.locator('.preset-group').nth(1).waitFor();
    assert.deepEqual(await tabs.allTextContents(), ['男士', '女士']);
    assert.equal(await tabs.first().getAttribute('aria-selected'), 'true');
    for (const [id, none] of [['284_clothing_male', '服装不指定'], ['294_hairstyle_male', '发型不指定']])
        assert.deepEqual(await cardNames(page, id), [none, ...category(id).options.map((option) => option.name)]);
    // Every picture is the shipped preview (180×240), none broken.
    const widths = await page.locator('#preset-tab-panel .preset-card img').evaluateAll((images) =>
        Promise.all(images.map((image) => image.decode().then(() => image.naturalWidth, () => 0))));
    assert.deepEqual(widths, Array(category('284_clothing_male').options.length + category('294_hairstyle_male').options.length).fill(180));
    await screenshot(page, 'preset-cards');

    // The arrow key moves to the women's tab; its cards replace the men's.
    await tabs.first().focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await tabs.nth(1).getAttribute('aria-selected'), 'true');
    await page.locator('.preset-group[data-category="284_clothing_male"]').waitFor({ state: 'detached' });
    assert.deepEqual(await page.locator('.preset-group').evaluateAll((groups) => groups.map((group) => group.dataset.category)),
        ['clothing_female', 'hair_female']);

    // Clothing from the women's tab, hair from the men's: both stay chosen.
    const clothing = category('clothing_female').options[1];
    const hair = category('294_hairstyle_male').options[2];
    await card(page, 'clothing_female', clothing.name).click();
    await tabs.first().click();
    await card(page, '294_hairstyle_male', hair.name).click();
    assert.equal(await card(page, '294_hairstyle_male', hair.name).getAttribute('aria-checked'), 'true');
    assert.equal(await card(page, '284_clothing_male', '服装不指定').getAttribute('aria-checked'), 'false');
    assert.equal(await page.locator('#preset-summary').textContent(),
        `已选：服装 ${clothing.name}（女士） · 发型 ${hair.name}（男士）`);

    // Generating sends the prompt texts; without a key the service refuses in its words.
    await page.locator('#photo-input').setInputFiles(PORTRAIT);
    await page.locator('#photo-info').filter({ hasText: 'PNG' }).waitFor();
    const [submitted] = await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === '/api/submit'),
        page.locator('#generate').click(),
    ]);
    const fields = await lastSubmitted(page);
    assert.equal(fields.clothing, clothing.prompt);
    assert.equal(fields.hairstyle, hair.prompt);
    const refusal = await submitted.json();
    await page.locator('.toast-error', { hasText: refusal.error }).waitFor();

    // 不指定 sends no hairstyle.
    await card(page, '294_hairstyle_male', '发型不指定').click();
    assert.match(await page.locator('#preset-summary').textContent(), /发型 不指定$/);
    await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === '/api/submit'),
        page.locator('#generate').click(),
    ]);
    const again = await lastSubmitted(page);
    assert.equal(again.hairstyle, '');
    assert.equal(again.clothing, clothing.prompt);
    assert.equal(await page.evaluate(() => window.submittedForms.length), 2);

    await page.locator('.toast-error').first().waitFor();
    assert.deepEqual(pageProblems(problems).filter((problem) => problem !== '400 /api/submit'), []);
    await close();
});

test('remote previews come through the relay; a missing or refused picture shows the name', async () => {
    const { page, problems, close } = await openPage(shared.browser);
    const remote = 'https://previews.example/veil 1.png';
    await page.route('**/api/options', (route) => route.fulfill({
        json: {
            bgColors: {}, photo_sizes: {},
            categories: [
                { id: 'veil', name: '头纱', style_type: 'clothing', options: [
                    { index: 1, name: '白纱', prompt: '白色头纱', previewUrl: remote },
                    { index: 2, name: '蓝纱', prompt: '蓝色头纱', previewUrl: '' }] },
                { id: 'glasses', name: '眼镜', style_type: '', options: [{ index: 1, name: '黑框', prompt: '黑框眼镜', previewUrl: '' }] },
            ],
        },
    }));
    const [relayed] = await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === '/api/preset-image'),
        page.goto(shared.fotaro.interfaceUrl),
    ]);
    // The relay is asked for the catalogue's address; this one is not in the
    // shipped catalogue, so the service refuses it.
    assert.equal(new URL(relayed.url()).searchParams.get('url'), remote);
    assert.equal(relayed.status(), 403);
    // One tab only (no tab bar); the category the request has no field for is left out.
    assert.equal(await page.locator('#preset-tabs').isHidden(), true);
    assert.deepEqual(await page.locator('.preset-group').evaluateAll((groups) => groups.map((group) => group.dataset.category)), ['veil']);
    const blanks = page.locator('.preset-group[data-category="veil"] .preset-card:not(.preset-none) .preset-blank');
    await blanks.nth(1).waitFor();
    assert.deepEqual(await blanks.allTextContents(), ['白纱', '蓝纱']);
    assert.equal(await page.locator('.preset-card img').count(), 0);
    assert.deepEqual(pageProblems(problems), ['403 /api/preset-image']);
    await close();
});
