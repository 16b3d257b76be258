// 合规检查: a result measured against the rules of a document (head size,
// crown and chin space, eye line, tilt, centring, background), shown as a
// checklist with measurement lines over the photo; 自动裁剪 makes the
// compliant crop a new result.
import { $, busy, el, openDialog, showError, toast } from './ui.js';
import { api } from './api.js';
import { on } from './state.js';
import { addResults } from './results.js';

const SVG = 'http://www.w3.org/2000/svg';
let current = null; // the result being checked
let answer = null; // the last check's answer
let documents = [];
let checks = 0; // only the latest check's answer is shown

function svg(tag, attributes) {
    const node = document.createElementNS(SVG, tag);
    for (const [name, value] of Object.entries(attributes)) node.setAttribute(name, value);
    return node;
}

function line(y, colour, label, width) {
    return svg('line', { x1: 0, x2: width, y1: y, y2: y, stroke: colour, 'stroke-width': 2, 'vector-effect': 'non-scaling-stroke', class: label });
}

// The overlay covers the image exactly; its units are the image's pixels.
function drawOverlay() {
    const overlay = $('#compliance-overlay');
    const image = $('#compliance-image');
    overlay.replaceChildren();
    if (!answer || !image.naturalWidth) return;
    const { width, height, overlay: o } = answer;
    Object.assign(overlay.style, {
        left: `${image.offsetLeft}px`, top: `${image.offsetTop}px`,
        width: `${image.clientWidth}px`, height: `${image.clientHeight}px`,
    });
    overlay.setAttribute('viewBox', `0 0 ${width} ${height}`);
    overlay.setAttribute('preserveAspectRatio', 'none');
    for (const band of o.bands) {
        overlay.append(svg('rect', { x: 0, y: band.y0, width, height: Math.max(1, band.y1 - band.y0), fill: 'rgba(34, 197, 94, .18)', class: `band band-${band.id}` }));
    }
    overlay.append(line(o.crown_y, '#2563eb', 'crown-line', width), line(o.chin_y, '#2563eb', 'chin-line', width));
    overlay.append(svg('line', {
        x1: o.eye_right[0], y1: o.eye_right[1], x2: o.eye_left[0], y2: o.eye_left[1],
        stroke: '#f59e0b', 'stroke-width': 2, 'vector-effect': 'non-scaling-stroke', class: 'eye-line',
    }));
    overlay.append(svg('line', { x1: width / 2, x2: width / 2, y1: 0, y2: height, stroke: 'rgba(107, 114, 128, .6)', 'stroke-dasharray': '4 4', 'vector-effect': 'non-scaling-stroke' }));
    if (answer.crop) {
        const c = answer.crop;
        overlay.append(svg('rect', { x: c.x, y: c.y, width: c.width, height: c.height, fill: 'none', stroke: '#db2777', 'stroke-dasharray': '6 4', 'stroke-width': 2, 'vector-effect': 'non-scaling-stroke', class: 'crop-rect' }));
    }
}

function value(rule) {
    const unit = rule.unit === '°' ? '°' : rule.unit ? ` ${rule.unit}` : '';
    return `${rule.value}${unit}`;
}

function drawRules() {
    const rules = answer?.rules ?? [];
    $('#compliance-rules').replaceChildren(...rules.map((rule) => el('li', { class: rule.pass ? 'pass' : 'fail', dataset: { rule: rule.id } },
        el('span', { class: 'mark', 'aria-label': rule.pass ? '通过' : '不通过' }, rule.pass ? '✓' : '✗'),
        el('span', { class: 'name' }, rule.name),
        el('span', { class: 'value' }, value(rule)),
        el('span', { class: 'allowed' }, `要求 ${rule.allowed}${rule.detail ? `（${rule.detail}）` : ''}`))));
    const verdict = $('#compliance-verdict');
    verdict.textContent = answer ? `${answer.document.name}：${answer.verdict}` : '';
    verdict.className = `compliance-verdict ${answer?.passed ? 'pass' : 'fail'}`;
    $('#compliance-crop-note').textContent = answer && !answer.crop ? `无法自动裁剪：${answer.crop_reason}` : '';
    $('#compliance-crop').disabled = !answer?.crop;
}

async function check() {
    if (!current) return;
    const ticket = ++checks;
    answer = null;
    drawRules();
    drawOverlay();
    $('#compliance-spinner').hidden = false;
    let found = null;
    let refusal = '';
    try {
        found = await api('/api/compliance/check', { method: 'POST', json: { url: current.url, document: $('#compliance-document').value } });
    } catch (error) {
        if (ticket === checks) showError(error);
        refusal = error.message;
    }
    if (ticket !== checks) return;
    $('#compliance-spinner').hidden = true;
    answer = found;
    drawRules();
    drawOverlay();
    if (refusal) $('#compliance-verdict').textContent = refusal;
}

async function crop() {
    const made = await api('/api/compliance/crop', { method: 'POST', json: { url: current.url, document: $('#compliance-document').value } });
    const name = documents.find((doc) => doc.id === $('#compliance-document').value)?.name ?? '';
    const result = { url: made.url, downloadUrl: made.downloadUrl, label: `${name} 合规裁剪` };
    addResults([result]);
    toast(`已生成 ${made.width}×${made.height} 的合规照片`);
    openCompliance(result);
}

export function openCompliance(result) {
    current = result;
    $('#compliance-image').src = result.url;
    openDialog($('#compliance-dialog'));
    check();
}

export async function initCompliance() {
    on('compliance', openCompliance);
    $('#compliance-document').addEventListener('change', check);
    // The photo's box changes as the dialog lays out its checklist, not only with the window.
    new ResizeObserver(drawOverlay).observe($('#compliance-image'));
    $('#compliance-crop').addEventListener('click', (event) => busy(event.currentTarget, crop));
    try {
        documents = (await api('/api/compliance/documents')).documents;
        $('#compliance-document').replaceChildren(...documents.map((doc) => el('option', { value: doc.id },
            `${doc.name} ${doc.width_mm}×${doc.height_mm}`)));
    } catch (error) {
        showError(error);
    }
}
