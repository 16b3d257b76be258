// Results: the finished photos, large enough to judge a face, each with its
// hand-offs (lay out, save, copy, download, colour editor).
import { $, busy, el, openDialog, toast } from './ui.js';
import { api } from './api.js';
import { emit, state } from './state.js';
import { saveBatch, saveImage } from './output.js';
import { layOutAndPrint } from './layout.js';
import { photoshopButton, photoshopStatusView } from './photoshop.js';
import { openEditor } from './editor.js';
import { rememberName } from './names.js';

function fileName(url) {
    return decodeURIComponent(url.split('/').pop() || 'photo.png');
}

function suggestedName(result, index) {
    return `证件照_${index + 1}.${$('#save-format').value === 'jpg' ? 'jpg' : 'png'}`;
}

async function copyImage(result) {
    const blob = await (await fetch(result.url)).blob();
    const png = blob.type === 'image/png' ? blob : await toPng(blob);
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': png })]);
    toast('已复制到剪贴板');
}

async function toPng(blob) {
    const bitmap = await createImageBitmap(blob);
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    return canvas.convertToBlob({ type: 'image/png' });
}

// The result turned left to right, as a new result beside it.
async function mirror(result) {
    const answer = await api('/api/result-image-mirror', { method: 'POST', json: { url: result.url } });
    const label = `${result.label} · 镜像`;
    addResults([{ url: answer.url, downloadUrl: answer.downloadUrl, taskId: result.taskId, label }]);
    toast('已生成镜像照片');
}

function chooseForSheet(result) {
    state.sheetSource = { url: result.url, label: result.label };
    markSheetCard();
}

function markSheetCard() {
    for (const card of document.querySelectorAll('.result'))
        card.classList.toggle('selected', card.dataset.url === state.sheetSource?.url);
}

export function layOut(result) {
    chooseForSheet(result);
    emit('sheet-source');
}

function card(result, index) {
    const image = el('img', { src: result.url, alt: result.label, loading: 'lazy' });
    image.addEventListener('error', () => { image.alt = '图片已过期或被清理'; }, { once: true });
    const zoom = el('button', { type: 'button', class: 'result-image', 'aria-label': `查看大图：${result.label}` }, image);
    zoom.addEventListener('click', () => {
        $('#lightbox-image').src = result.url;
        $('#lightbox-image').alt = result.label;
        openDialog($('#lightbox'));
    });
    const layout = el('button', { type: 'button', class: 'btn btn-small btn-primary' }, '排版');
    layout.addEventListener('click', () => layOut(result));
    const print = el('button', { type: 'button', class: 'btn btn-small', title: '按右侧排版设置打印' }, '打印');
    print.addEventListener('click', () => busy(print, () => {
        chooseForSheet(result);
        return layOutAndPrint();
    }));
    const save = el('button', { type: 'button', class: 'btn btn-small' }, '保存');
    save.addEventListener('click', () => busy(save, () => saveImage(result, {
        filename: suggestedName(result, index), format: $('#save-format').value,
    })));
    const copy = el('button', { type: 'button', class: 'btn btn-small' }, '复制');
    copy.addEventListener('click', () => busy(copy, () => copyImage(result)));
    const photoshop = photoshopButton(result, photoshopSaved);
    const edit = el('button', { type: 'button', class: 'btn btn-small', title: '在调色工作台中调整色彩' }, '调色');
    edit.addEventListener('click', () => busy(edit, () => openEditor(result)));
    const flip = el('button', { type: 'button', class: 'btn btn-small', title: '左右翻转，生成一张新照片' }, '镜像');
    flip.addEventListener('click', () => busy(flip, () => mirror(result)));
    const comply = el('button', { type: 'button', class: 'btn btn-small', title: '按证件要求检查并裁剪' }, '合规');
    comply.addEventListener('click', () => emit('compliance', result));
    const download = el('a', {
        class: 'btn btn-small', href: result.downloadUrl || result.url, download: fileName(result.url), title: '下载原图',
    }, '下载');
    return el('article', { class: 'result', dataset: { url: result.url } },
        zoom, el('div', { class: 'result-label', title: result.label }, result.label),
        el('div', { class: 'result-actions' }, layout, print, save, copy, edit, flip, photoshop, comply, download),
        photoshopStatusView(result));
}

function draw() {
    $('#results').replaceChildren(...state.results.map(card));
    $('#results-empty').hidden = state.results.length > 0;
    $('#save-all').disabled = state.results.length === 0;
    markSheetCard();
}

// New results go first. The sheet follows the newest of them, so that the
// next customer's photo is the one printed, unless the operator pinned the
// sheet's photo.
export function addResults(results) {
    const known = new Set(results.map((result) => result.url));
    for (const result of results) rememberName(result.url, result.label);
    state.results = [...results, ...state.results.filter((result) => !known.has(result.url))];
    draw();
    if (results.length && !state.sheetPinned) layOut(results[0]);
}

// An edit saved in Photoshop: the first save is a new result, later saves replace it.
function photoshopSaved(edited, previousUrl) {
    const index = state.results.findIndex((result) => result.url === previousUrl);
    if (index < 0) return addResults([edited]);
    state.results[index] = edited;
    draw();
    if (state.sheetSource?.url === previousUrl) layOut(edited);
}

export function initResults() {
    draw();
    $('#save-all').addEventListener('click', (event) => busy(event.currentTarget, () => saveBatch(
        state.results.map((result, index) => ({ ...result, filename: suggestedName(result, index) })),
        $('#save-format').value)));
}
