// Photoshop hand-off: a result opened in Photoshop (or the program the
// operator configured) is watched by the service; each save there comes back
// as an edited result. A right click on the button sets the program's path;
// a program the service did not find itself is taken only once the user has
// confirmed it in the Fotaro window (the browser cannot ask, so there only the
// found ones can be saved).
import { api } from './api.js';
import { $, busy, closeDialog, el, openDialog, showError, toast } from './ui.js';

const POLL_MS = 2000;
// While a save settles the next look comes sooner (the service takes it after a second unchanged).
const SETTLING_POLL_MS = 600;
const MAX_FAILED_POLLS = 5;
// File address → { sessionId, text, kind, saves }. One watch per file.
// How to save back from the editors that cannot write PNG or JPEG with a plain save.
export const SAVE_BACK_HINT = 'GIMP：文件 → 覆盖 / 导出为原文件（Ctrl+S 只存 XCF，不会回传）；Krita：文件 → 保存（保持 PNG/JPG 格式）。';
const watches = new Map();

// The file address without the version query the page adds to reload it.
function fileAddress(url) {
    return url.split('?')[0];
}

function downloadAddress(address) {
    return address.replace('/api/result-image/', '/api/download/');
}

function showStatus(address, text, kind = 'watching') {
    const watch = watches.get(address);
    if (watch) Object.assign(watch, { text, kind });
    for (const view of document.querySelectorAll('.ps-status')) {
        if (view.dataset.address !== address) continue;
        view.textContent = text;
        view.dataset.kind = kind;
        view.hidden = !text;
    }
}

// The watch status line of a result card, showing the state of its file's watch.
export function photoshopStatusView(result) {
    const address = fileAddress(result.url);
    const watch = watches.get(address);
    return el('p', {
        class: 'ps-status', role: 'status', hidden: !watch?.text, dataset: { address, kind: watch?.kind ?? '' },
    }, watch?.text ?? '');
}

async function stopWatching(address, text, kind) {
    const watch = watches.get(address);
    if (!watch || watch.stopped) return;
    watch.stopped = true;
    showStatus(address, text, kind);
    try {
        await api(`/api/photoshop/close/${encodeURIComponent(watch.sessionId)}`, { method: 'POST' });
    } catch (error) {
        showError(error);
    }
}

// Polls the watch until Photoshop ends, the session expires or the watch is replaced.
async function follow(address, watch, result, onSaved) {
    while (watches.get(address) === watch && !watch.stopped) {
        await new Promise((resolve) => setTimeout(resolve, watch.settling ? SETTLING_POLL_MS : POLL_MS));
        if (watches.get(address) !== watch || watch.stopped) return;
        let status;
        try {
            status = await api(`/api/photoshop/status/${encodeURIComponent(watch.sessionId)}`);
            watch.failures = 0;
        } catch (error) {
            watch.failures = (watch.failures ?? 0) + 1;
            showStatus(address, `无法读取 Photoshop 状态：${error.message}`, 'failed');
            if (watch.failures >= MAX_FAILED_POLLS) watches.delete(address);
            continue;
        }
        watch.settling = Boolean(status.settling);
        if (status.expired) {
            watches.delete(address);
            showStatus(address, status.message || 'Photoshop 监视已结束', 'ended');
            return;
        }
        if (status.changed && status.url) {
            // Each save is a result file of its own: the card of the original keeps its pixels.
            watch.saves = status.saves ?? watch.saves + 1;
            const edited = {
                url: status.url, downloadUrl: downloadAddress(status.url),
                taskId: result.taskId, label: `${result.label} · PS 修改 ${watch.saves}`,
            };
            onSaved(edited, null);
            toast(`已收到外部编辑器保存的修改（第 ${watch.saves} 次）`);
        }
        if (status.process_exited) {
            await stopWatching(address, watch.saves ? `外部编辑器已关闭，收到 ${watch.saves} 次修改` : `外部编辑器已关闭，未收到修改。${SAVE_BACK_HINT}`, 'ended');
            return;
        }
        const waiting = status.settling ? '，正在接收保存的文件'
            : status.project_saved ? '。检测到 XCF/KRA 工程文件，它不会回传，请用 文件 → 覆盖/导出 保存为原图片' : '';
        showStatus(address, (watch.saves ? `外部编辑器编辑中，已回传 ${watch.saves} 次修改` : '外部编辑器编辑中，覆盖原文件后自动回传') + waiting);
    }
}

async function openInPhotoshop(result, onSaved) {
    const address = fileAddress(result.url);
    const answer = await api('/api/photoshop/open', { method: 'POST', json: { url: address } });
    const previous = watches.get(address);
    if (previous && !previous.stopped) {
        previous.stopped = true;
        api(`/api/photoshop/close/${encodeURIComponent(previous.sessionId)}`, { method: 'POST' }).catch(() => {});
    }
    const watch = { sessionId: answer.session_id, saves: 0 };
    watches.set(address, watch);
    showStatus(address, '外部编辑器编辑中，覆盖原文件后自动回传');
    toast(`已在外部编辑器中打开副本。${SAVE_BACK_HINT}`, 'info');
    follow(address, watch, result, onSaved);
}

// ---------- program path ----------

function pathDialog() {
    let dialog = $('#photoshop-dialog');
    if (dialog) return dialog;
    dialog = el('dialog', { class: 'dialog', id: 'photoshop-dialog', 'aria-labelledby': 'photoshop-title' },
        el('form', { method: 'dialog', class: 'dialog-head' },
            el('h2', { id: 'photoshop-title' }, 'Photoshop 路径'),
            el('button', { class: 'btn btn-small btn-icon', value: 'close', 'aria-label': '关闭' }, '✕')),
        el('p', { class: 'muted small', id: 'photoshop-found' }),
        el('p', { class: 'muted small', id: 'photoshop-note' },
            '自动找到的程序可直接保存；其他程序需在 Fotaro 窗口中确认后才会使用。'),
        el('p', { class: 'muted small', id: 'photoshop-save-hint' }, `回传方法：${SAVE_BACK_HINT}`),
        el('form', { class: 'stack', id: 'photoshop-form' },
            el('div', { class: 'row' },
                el('label', { class: 'field grow' }, '程序路径',
                    el('input', { type: 'text', id: 'photoshop-path', placeholder: '例如 …/Adobe Photoshop 2024/Photoshop.exe' })),
                el('button', { type: 'button', class: 'btn', id: 'photoshop-pick' }, '浏览…')),
            el('p', { class: 'field-error', id: 'photoshop-message', role: 'alert', hidden: true }),
            el('div', { class: 'dialog-actions' },
                el('button', { type: 'submit', class: 'btn btn-primary', id: 'photoshop-save' }, '保存'))));
    document.body.append(dialog);
    $('#photoshop-pick', dialog).addEventListener('click', (event) => busy(event.currentTarget, pickPath));
    $('#photoshop-form', dialog).addEventListener('submit', savePath);
    return dialog;
}

function showPathMessage(text) {
    $('#photoshop-message').textContent = text;
    $('#photoshop-message').hidden = !text;
}

async function pickPath() {
    showPathMessage('');
    try {
        const answer = await api('/api/photoshop/pick-path', { method: 'POST' });
        if (!answer.cancelled) $('#photoshop-path').value = answer.path;
    } catch (error) {
        showPathMessage(error.message);
    }
}

async function savePath(event) {
    event.preventDefault();
    showPathMessage('');
    await busy($('#photoshop-save'), async () => {
        try {
            await api('/api/photoshop/config', { method: 'POST', json: { path: $('#photoshop-path').value } });
        } catch (error) {
            showPathMessage(error.message);
            return;
        }
        closeDialog($('#photoshop-dialog'));
        toast('Photoshop 路径已保存');
    });
}

export async function openPhotoshopSettings() {
    const dialog = pathDialog();
    showPathMessage('');
    $('#photoshop-found').textContent = '正在查找 Photoshop…';
    openDialog(dialog);
    try {
        const config = await api('/api/photoshop/config');
        $('#photoshop-path').value = config.path ?? '';
        $('#photoshop-found').textContent = !config.exists ? '未找到 Photoshop，请填写或浏览选择程序。'
            : config.auto ? '已自动找到 Photoshop，保存后固定使用此路径。' : '当前使用已保存的路径。';
    } catch (error) {
        $('#photoshop-found').textContent = error.message;
    }
}

// The "PS打开" button of a result card. onSaved(edited, null) receives each
// save as a new result (the editor works on a copy; the card's own file never changes).
export function photoshopButton(result, onSaved) {
    const button = el('button', { type: 'button', class: 'btn btn-small', title: `用外部编辑器打开副本（右键设置路径）。${SAVE_BACK_HINT}` }, 'PS打开');
    button.addEventListener('click', () => busy(button, () => openInPhotoshop(result, onSaved)));
    button.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        openPhotoshopSettings();
    });
    return button;
}
