// Updates: a badge in the top bar when the service finds a newer version, and
// a dialog to apply it with its progress, restart after an interface update
// and roll the interface back. The version label opens the same dialog.
import { api } from './api.js';
import { $, busy, confirmAction, el, openDialog } from './ui.js';

const CHECK_EVERY_MS = 6 * 60 * 60 * 1000;
const PROGRESS_POLL_MS = 1000;
const RESTART_WAIT_MS = 60000;
// The static channel answers in English; the operator reads Chinese.
const STATIC_MESSAGES = { 'already latest': '已是最新版本', 'update ready': '界面更新已下载，重启后生效' };

let check = null; // the last answer of /api/check_update
let applying = false;
let prepared = null; // the version in place that waits for the restart

function dialog() {
    let box = $('#update-dialog');
    if (box) return box;
    box = el('dialog', { class: 'dialog', id: 'update-dialog', 'aria-labelledby': 'update-title' },
        el('form', { method: 'dialog', class: 'dialog-head' },
            el('h2', { id: 'update-title' }, '软件更新'),
            el('button', { class: 'btn btn-small btn-icon', value: 'close', 'aria-label': '关闭' }, '✕')),
        el('p', { class: 'update-versions', id: 'update-versions' }),
        el('div', { class: 'update-notes', id: 'update-notes', hidden: true }),
        el('p', { class: 'update-package', id: 'update-package', role: 'note', hidden: true }),
        el('div', { class: 'update-progress', id: 'update-progress-box', hidden: true },
            el('div', { class: 'bar', id: 'update-progress', role: 'progressbar', 'aria-label': '更新进度',
                'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0' }, el('span')),
            el('p', { class: 'muted small', id: 'update-progress-text' })),
        el('p', { class: 'field-error', id: 'update-message', role: 'alert', hidden: true }),
        el('p', { class: 'update-done', id: 'update-done', role: 'status', hidden: true }),
        el('div', { class: 'dialog-actions' },
            el('button', { type: 'button', class: 'btn btn-danger-ghost', id: 'update-rollback' }, '回滚界面版本'),
            el('span', { class: 'grow' }),
            el('button', { type: 'button', class: 'btn', id: 'update-check' }, '检查更新'),
            el('button', { type: 'button', class: 'btn', id: 'update-cancel', hidden: true }, '取消更新'),
            el('button', { type: 'button', class: 'btn btn-primary', id: 'update-restart', hidden: true }, '立即重启'),
            el('button', { type: 'button', class: 'btn btn-primary', id: 'update-apply', hidden: true }, '立即更新')));
    document.body.append(box);
    $('#update-check', box).addEventListener('click', (event) => busy(event.currentTarget, () => checkForUpdate(true)));
    $('#update-apply', box).addEventListener('click', (event) => busy(event.currentTarget, applyUpdate));
    $('#update-restart', box).addEventListener('click', (event) => busy(event.currentTarget, restart));
    $('#update-rollback', box).addEventListener('click', (event) => rollback(event.currentTarget));
    $('#update-cancel', box).addEventListener('click', (event) => busy(event.currentTarget, cancelUpdate));
    return box;
}

function say(id, text) {
    const box = $(id);
    box.textContent = text;
    box.hidden = !text;
}

function showError(text) {
    say('#update-message', text);
    if (text) say('#update-done', '');
}

function showDone(text) {
    say('#update-done', text);
    if (text) say('#update-message', '');
}

function showProgress(percent, text) {
    const value = Math.max(0, Math.min(100, Math.floor(Number(percent) || 0)));
    $('#update-progress-box').hidden = false;
    $('#update-progress').setAttribute('aria-valuenow', String(value));
    $('#update-progress > span').style.width = `${value}%`;
    $('#update-progress-text').textContent = `${text || '正在更新…'} ${value}%`;
}

function staticMessage(text) {
    if (STATIC_MESSAGES[text]) return STATIC_MESSAGES[text];
    if (text.startsWith('download failed: ')) return `下载更新失败：${text.slice('download failed: '.length)}`;
    return text;
}

function drawBadge() {
    const badge = $('#update-badge');
    const offered = Boolean(check?.has_update);
    badge.hidden = !offered;
    if (!offered) return;
    badge.classList.toggle('mandatory', Boolean(check.mandatory));
    badge.textContent = `${check.mandatory ? '必须更新' : '新版本'} v${check.latest}`;
}

function drawDialog() {
    if (!$('#update-dialog')) return;
    const offered = Boolean(check?.has_update);
    const current = check?.current ? `当前版本 v${check.current}` : '';
    let kind = check?.update_type === 'static' ? '界面更新' : '完整更新';
    if (check?.install_hint) kind = '新版软件包';
    let versions = '尚未检查更新';
    if (offered) versions = `${current} → 新版本 v${check.latest}（${kind}${check.mandatory ? '，必须安装' : ''}）`;
    else if (check && !check.error) versions = `${current}${current ? ' · ' : ''}已是最新版本`;
    else if (check) versions = current;
    say('#update-versions', versions);
    say('#update-notes', offered ? check.release_notes || '' : '');
    // Installed from a package: a full update comes as the new package, named here.
    const byPackage = Boolean(offered && check.install_hint);
    say('#update-package', byPackage ? check.install_hint : '');
    // A later offer (a newer version than the one in place) can be applied too.
    $('#update-apply').hidden = !offered || byPackage || applying || prepared === check.latest;
    $('#update-cancel').hidden = !applying;
    if (check?.error && !offered) showError(`检查更新失败：${check.error}`);
}

async function checkForUpdate(fromDialog = false) {
    try {
        check = await api('/api/check_update');
    } catch (error) {
        if (fromDialog) showError(`检查更新失败：${error.message}`);
        return;
    }
    if (fromDialog) showError('');
    drawBadge();
    drawDialog();
}

export function openUpdateDialog() {
    const box = dialog();
    drawDialog();
    openDialog(box);
    if (!check) checkForUpdate(true);
}

// Follows the progress until done() is true (an interface update, whose apply
// answer ends it) or a full update's run ends: ready, error, or idle again
// after running (nothing newer). Answers the last record.
async function followProgress(done) {
    let last = null;
    let running = false;
    while (!done()) {
        try {
            last = await api('/api/update_progress');
            if (!done()) showProgress(last.progress, last.message);
        } catch {
            // The service is busy or restarting; the next poll tells.
        }
        if (last?.status === 'ready' || last?.status === 'error' || (running && last?.status === 'idle')) return last;
        running ||= last?.status === 'running';
        await new Promise((resolve) => setTimeout(resolve, PROGRESS_POLL_MS));
    }
    return last;
}

// How each kind of update the check offers is applied: the route of its
// channel and what follows the answer. A static update is done when its apply
// answers; a full update runs on in the service and is followed to its end.
const CHANNELS = {
    static: { route: '/api/update/apply', finish: finishStaticUpdate },
    full: { route: '/api/apply_update', finish: followFullUpdate },
};

function channelOf(offered) {
    return CHANNELS[offered?.update_type === 'static' ? 'static' : 'full'];
}

async function applyUpdate() {
    showError('');
    showDone('');
    applying = true;
    drawDialog();
    const channel = channelOf(check);
    let answered = false;
    try {
        showProgress(0, '正在准备更新…');
        const progress = followProgress(() => answered);
        let answer;
        try {
            answer = await api(channel.route, { method: 'POST', json: {} });
        } finally {
            answered = true;
            await progress;
        }
        await channel.finish(answer);
    } catch (error) {
        $('#update-progress-box').hidden = true;
        showError(staticMessage(error.data?.message || error.data?.error || error.message));
    } finally {
        applying = false;
        drawDialog();
    }
}

// The static apply has fetched every file (or failed) when it answers.
async function finishStaticUpdate(answer) {
    if (!answer.success) throw new Error(answer.message || '更新失败');
    showProgress(100, '下载完成');
    showDone(staticMessage(answer.message));
    prepared = check.latest;
    $('#update-restart').hidden = false;
}

// A full update runs in the service; once it is ready the program ends and
// the updater starts the new version.
async function followFullUpdate() {
    const last = await followProgress(() => false);
    if (last?.status === 'ready') {
        showProgress(100, last.message);
        showDone('更新已就绪，程序即将自动重启');
        prepared = check.latest;
    } else if (last?.status === 'error') {
        throw new Error(last.message || last.error || '更新失败');
    } else {
        $('#update-progress-box').hidden = true;
        showDone(last?.message || '已是最新版本');
    }
}

// The apply in progress (either channel) stops its download; its own answer
// or progress then tells that it was cancelled.
async function cancelUpdate() {
    try {
        await api('/api/update/cancel', { method: 'POST' });
    } catch (error) {
        showError(error.message);
    }
}

async function serviceAnswers() {
    try {
        return (await fetch('/api/health', { cache: 'no-store' })).ok;
    } catch {
        return false;
    }
}

async function restart() {
    await api('/api/update/restart', { method: 'POST' });
    showDone('正在重启…');
    // The page reloads once the service has gone away and come back.
    const end = Date.now() + RESTART_WAIT_MS;
    let wentAway = false;
    while (Date.now() < end) {
        await new Promise((resolve) => setTimeout(resolve, 1000));
        const up = await serviceAnswers();
        if (!up) wentAway = true;
        else if (wentAway) return window.location.reload();
    }
    showDone(wentAway ? '重启时间过长，请手动重新打开 Fotaro' : '正在重启…如长时间无响应，请手动重新打开 Fotaro');
}

async function rollback(button) {
    if (!(await confirmAction('回滚到上一个界面版本？回滚后需重启生效。', '回滚'))) return;
    await busy(button, async () => {
        showError('');
        try {
            const answer = await api('/api/update/rollback', { method: 'POST' });
            showDone(`${answer.message}，重启后生效`);
            $('#update-restart').hidden = false;
        } catch (error) {
            showError(error.message);
        }
    });
}

export function initUpdate() {
    const badge = el('button', { type: 'button', class: 'update-badge', id: 'update-badge', hidden: true });
    badge.addEventListener('click', openUpdateDialog);
    $('#version').after(badge);
    $('#version').addEventListener('click', openUpdateDialog);
    checkForUpdate();
    setInterval(checkForUpdate, CHECK_EVERY_MS);
}
