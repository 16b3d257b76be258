// Saving images: the desktop window asks where through the service's native
// save dialog; a plain browser, which has no such dialog, downloads instead.
import { api } from './api.js';
import { $, downloadUrl, el, inDesktopWindow, showError, toast } from './ui.js';

// ---------- export options ----------

// The document photo sizes of the service (core/document_sizes), loaded once.
let photoSizesLoading = null;
export function loadPhotoSizes() {
    photoSizesLoading ??= api('/api/layout/photo-sizes').then((answer) => answer.sizes);
    return photoSizesLoading;
}
const photoSizeRows = new Map();

function integerField(id) {
    const text = $(id).value.trim();
    return text ? Number(text) : null;
}

// What the export options ask for, as the save routes read it ("export"), or
// null when nothing is changed. dpi alone is what a sheet is composed at.
export function exportOptions() {
    const options = {};
    const dpi = $('#export-dpi').value;
    if (dpi === 'own') options.dpi = integerField('#export-dpi-own');
    else if (dpi) options.dpi = Number(dpi);
    const size = $('#export-size').value;
    if (size === 'custom') {
        options.width_px = integerField('#export-w');
        options.height_px = integerField('#export-h');
    } else if (photoSizeRows.has(size)) {
        const row = photoSizeRows.get(size);
        Object.assign(options, { width_px: row.width_px, height_px: row.height_px });
    }
    const maxKb = integerField('#export-max-kb');
    if (maxKb !== null) options.max_kb = maxKb;
    for (const key of Object.keys(options)) if (options[key] === null) delete options[key];
    return Object.keys(options).length ? options : null;
}

function describeExport() {
    const options = exportOptions();
    const parts = [];
    if (options?.width_px) parts.push(`${options.width_px}×${options.height_px} px`);
    if (options?.dpi) parts.push(`${options.dpi} dpi`);
    if (options?.max_kb) parts.push(`不超过 ${options.max_kb} KB（JPEG）`);
    $('#export-hint').textContent = parts.length ? `保存时：${parts.join('，')}` : '保存时保持原图尺寸和分辨率';
    $('#export-toggle').classList.toggle('is-active', parts.length > 0);
}

function exportSizeChanged() {
    const size = $('#export-size').value;
    $('#export-custom').hidden = size !== 'custom';
    // A document's stated resolution comes with its pixels unless one was chosen.
    const row = photoSizeRows.get(size);
    if (row && !row.pixels_only && !$('#export-dpi').value) {
        const listed = $('#export-dpi').querySelector(`option[value="${row.dpi}"]`);
        $('#export-dpi').value = listed ? String(row.dpi) : 'own';
        if (!listed) $('#export-dpi-own').value = row.dpi;
    }
    exportDpiChanged();
}

function exportDpiChanged() {
    $('#export-dpi-own-field').hidden = $('#export-dpi').value !== 'own';
    describeExport();
}

export function initExportOptions() {
    $('#export-toggle').addEventListener('click', () => {
        const panel = $('#export-options');
        panel.hidden = !panel.hidden;
        $('#export-toggle').setAttribute('aria-expanded', String(!panel.hidden));
    });
    $('#export-size').addEventListener('change', exportSizeChanged);
    $('#export-dpi').addEventListener('change', exportDpiChanged);
    for (const id of ['#export-w', '#export-h', '#export-dpi-own', '#export-max-kb']) {
        $(id).addEventListener('input', describeExport);
    }
    describeExport();
    loadPhotoSizes().then((sizes) => {
        const custom = $('#export-size').querySelector('option[value="custom"]');
        for (const row of sizes) {
            photoSizeRows.set(`doc:${row.id}`, row);
            custom.before(el('option', { value: `doc:${row.id}` }, `${row.name} ${row.width_px}×${row.height_px}`));
        }
    }).catch(showError);
}

// The save body's format and export members; options default to the export panel's.
function withExport(body, format, options = exportOptions()) {
    if (format) body.format = format;
    if (options && format) body.export = options;
    return body;
}

function download(source, filename) {
    downloadUrl(source.downloadUrl || source.url || `data:image/png;base64,${source.imageB64}`, filename || '');
    toast('已开始下载', 'info');
}

// source: { url } of a result file, or { imageB64 } of an image in the page.
// options: the export options, null for none; the export panel's when left out.
export async function saveImage(source, { filename, format, options } = {}) {
    if (!inDesktopWindow()) return download(source, filename);
    const body = withExport({ filename }, format, options);
    if (source.url) body.url = source.url;
    if (source.imageB64) body.image_b64 = source.imageB64;
    try {
        const answer = await api('/api/save-image-local', { method: 'POST', json: body });
        toast(`已保存到 ${answer.path}`);
        return answer.path;
    } catch (error) {
        if (!error.data?.cancelled) throw error;
        toast('已取消保存', 'info');
        return null;
    }
}

const PROGRESS_POLL_MS = 400;

// Shows "已保存 N / M" in a status note while the batch under id is being
// written (the service knows it once the folder is chosen); stop() ends the
// polling and removes the note.
function followBatch(id) {
    let note = null;
    let timer = null;
    let stopped = false;
    const poll = async () => {
        try {
            const state = await api(`/api/save-batch-progress/${id}`);
            if (!stopped && state.total) {
                note ??= el('div', { class: 'toast toast-info batch-progress', role: 'status' });
                if (!note.isConnected) $('#toasts').append(note);
                note.textContent = `已保存 ${state.done} / ${state.total}`;
            }
        } catch {
            // Not known yet (the folder dialog is open) or already forgotten: nothing to show.
        }
        if (!stopped) timer = setTimeout(poll, PROGRESS_POLL_MS);
    };
    timer = setTimeout(poll, PROGRESS_POLL_MS);
    return {
        stop() {
            stopped = true;
            clearTimeout(timer);
            note?.remove();
        },
    };
}

// A batch of result files into one new folder the operator picks.
export async function saveBatch(items, format) {
    if (!inDesktopWindow()) {
        for (const item of items) downloadUrl(item.downloadUrl || item.url, item.filename);
        return toast('已开始下载', 'info');
    }
    const body = withExport({ items: items.map((item) => ({ url: item.url, filename: item.filename })) }, format);
    // An id of this batch for its progress (randomUUID needs a secure context, which 127.0.0.1 is).
    body.progress_id = crypto.randomUUID?.() ?? `${Date.now()}-${Math.random().toString(36).slice(2)}`;
    const progress = followBatch(body.progress_id);
    try {
        const answer = await api('/api/save-batch-local', { method: 'POST', json: body }).finally(progress.stop);
        toast(`已保存 ${answer.count} 张到 ${answer.path}`);
        // Items that failed are named one by one; the others are saved.
        const failed = answer.failed ?? [];
        if (failed.length) {
            const shown = failed.slice(0, 3).map((item) => `${item.name}：${item.message}`).join('；');
            toast(`${failed.length} 张未保存：${shown}${failed.length > 3 ? ' 等' : ''}`, 'error');
        }
    } catch (error) {
        if (!error.data?.cancelled) throw error;
        toast('已取消批量保存', 'info');
    }
}
