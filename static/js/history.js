// History drawer: past generations with thumbnails; reopen, delete one, or
// clear them all after a confirmation.
import { api } from './api.js';
import { $, busy, confirmAction, el, showError, toast } from './ui.js';
import { addResults } from './results.js';

function when(entry) {
    if (typeof entry.time === 'string' && entry.time) return entry.time;
    const seconds = Number(entry.created_at);
    return Number.isFinite(seconds) ? new Date(seconds * 1000).toLocaleString('zh-CN', { hour12: false }) : '';
}

function summary(params = {}) {
    return [params.source_label, params.clothing, params.hairstyle, params.extra ? params.extra.split('\n')[0] : '']
        .filter(Boolean).join(' · ') || '默认参数';
}

function entryView(entry) {
    const results = (entry.results ?? []).filter((url) => typeof url === 'string');
    const thumb = results.length
        ? el('img', { class: 'history-thumb', src: results[0], alt: '结果缩略图', loading: 'lazy' })
        : el('div', { class: 'history-thumb' });
    const open = el('button', { type: 'button', class: 'btn btn-small btn-primary', disabled: !results.length }, '打开');
    open.addEventListener('click', () => {
        addResults(results.map((url, index) => ({
            url, downloadUrl: url.replace('/api/result-image/', '/api/download/'), taskId: entry.id,
            label: `${when(entry)} · 第 ${index + 1} 张`,
        })));
        closeHistory();
        toast('已打开历史结果', 'info');
    });
    const remove = el('button', { type: 'button', class: 'btn btn-small btn-danger-ghost' }, '删除');
    remove.addEventListener('click', () => busy(remove, async () => {
        await api(`/api/history/${encodeURIComponent(entry.id)}`, { method: 'DELETE' });
        toast('已删除这条记录');
        await loadHistory();
    }));
    const colour = entry.params?.bg_color;
    return el('li', { class: 'history-item', dataset: { id: entry.id ?? '' } }, thumb,
        el('div', { class: 'history-text' },
            el('strong', {}, when(entry)),
            el('span', {}, colour ? el('i', { class: 'color-dot', style: `background:${colour}` }) : null, `${results.length} 张结果`),
            el('span', { class: 'params', title: summary(entry.params) }, summary(entry.params))),
        el('div', { class: 'history-actions' }, open, remove));
}

async function loadHistory() {
    let entries = [];
    try {
        entries = await api('/api/history');
    } catch (error) {
        showError(error);
    }
    $('#history-list').replaceChildren(...entries.map(entryView));
    $('#history-empty').hidden = entries.length > 0;
    $('#history-clear').disabled = entries.length === 0;
}

export function openHistory() {
    $('#history-drawer').hidden = false;
    $('#scrim').hidden = false;
    loadHistory();
    $('#history-close').focus();
}

export function closeHistory() {
    $('#history-drawer').hidden = true;
    $('#scrim').hidden = true;
}

export function historyOpen() {
    return !$('#history-drawer').hidden;
}

export function initHistory() {
    $('#open-history').addEventListener('click', openHistory);
    $('#history-close').addEventListener('click', closeHistory);
    $('#scrim').addEventListener('click', closeHistory);
    $('#history-clear').addEventListener('click', async (event) => {
        const button = event.currentTarget;
        if (!(await confirmAction('清空全部历史记录？已缓存的图片会在七天后自动清理。', '清空'))) return;
        await busy(button, async () => {
            await api('/api/history', { method: 'DELETE' });
            toast('历史记录已清空');
            await loadHistory();
        });
    });
}
