// Helpers for driving the main window: the sample portrait, history entries
// written as the program stores them, screenshots into the build folder, and
// the page problems a test must not see.
import { copyFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { crc32, deflateSync } from 'node:zlib';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { fotaroBinary } from './fotaro.mjs';

export const PORTRAIT = fileURLToPath(new URL('../../fixtures/astronaut.png', import.meta.url));
// The astronaut as an upright ID portrait on white.
export const ID_PORTRAIT = fileURLToPath(new URL('../../fixtures/portrait.png', import.meta.url));

// Answers that only say this test machine has no print service, no provider
// server and no RunningHub; the page handles each.
const ENVIRONMENT_ANSWERS = new Set(['500 /api/printers', '502 /api/fotaro-notice/latest', '502 /api/account-balance']);

export function pageProblems(problems) {
    return problems.filter((problem) => !ENVIRONMENT_ANSWERS.has(problem));
}

export function screenshotDir() {
    const dir = process.env.FOTARO_SCREENSHOTS || join(dirname(dirname(dirname(fotaroBinary()))), 'screenshots');
    mkdirSync(dir, { recursive: true });
    return dir;
}

export async function screenshot(page, name) {
    const path = join(screenshotDir(), `${name}.png`);
    await page.screenshot({ path });
    return path;
}

function localTime(date) {
    const two = (n) => String(n).padStart(2, '0');
    return `${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())} ` +
        `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

// Writes history.json with one entry per id, newest first, each with one
// cached result image (a copy of image, the astronaut unless given) as a
// finished task leaves it.
export function writeHistory(fotaro, ids, image = PORTRAIT) {
    const cache = join(fotaro.dataDir, 'cache');
    mkdirSync(cache, { recursive: true });
    const entries = ids.map((id, index) => {
        const cached = join(cache, `${id}_0.png`);
        copyFileSync(image, cached);
        return {
            id,
            task_id: id,
            time: localTime(new Date(Date.UTC(2026, 11, 15, 9, 30 - index))),
            params: { clothing: '深色西装', hairstyle: '', extra: '', bg_color: '#CC0000', bg_mode: 'solid' },
            result_urls: [cached],
        };
    });
    writeFileSync(join(fotaro.dataDir, 'history.json'), JSON.stringify(entries, null, 2));
    return entries;
}

// Opens the history drawer and lays out the first result of the entry.
export async function openFromHistory(page, id) {
    await page.getByRole('button', { name: '历史记录' }).click();
    await page.locator(`.history-item[data-id="${id}"]`).getByRole('button', { name: '打开' }).click();
}

// Loads the photo and makes an 一寸 photo of it with 本地换底 (the background
// chosen on the page); the answer of /api/local/id-photo.
export async function makeLocalOneInch(page, photo) {
    await page.locator('#photo-input').setInputFiles(photo);
    await page.locator('#local-document option[value="one_inch"]').waitFor({ state: 'attached' });
    await page.locator('#local-document').selectOption('one_inch');
    const [made] = await Promise.all([
        page.waitForResponse((response) => new URL(response.url()).pathname === '/api/local/id-photo'),
        page.getByRole('button', { name: /本地换底/ }).click(),
    ]);
    return made;
}

// A plain grey RGB PNG of the given size.
export function greyPng(width, height) {
    const chunk = (type, data) => {
        const length = Buffer.alloc(4);
        length.writeUInt32BE(data.length);
        const sum = Buffer.alloc(4);
        sum.writeUInt32BE(crc32(Buffer.concat([Buffer.from(type, 'latin1'), data])));
        return Buffer.concat([length, Buffer.from(type, 'latin1'), data, sum]);
    };
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header.set([8, 2, 0, 0, 0], 8);
    const row = Buffer.concat([Buffer.from([0]), Buffer.alloc(width * 3, 0x80)]);
    const pixels = Buffer.concat(Array.from({ length: height }, () => row));
    return Buffer.concat([Buffer.from('\x89PNG\r\n\x1a\n', 'latin1'), chunk('IHDR', header),
        chunk('IDAT', deflateSync(pixels)), chunk('IEND', Buffer.alloc(0))]);
}
