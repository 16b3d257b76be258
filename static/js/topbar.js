// Top bar: version, header text, the active RunningHub key with its balance,
// the key manager, check-in and tutorial links and the provider's notice.
import { api } from './api.js';
import { $, askName, busy, closeDialog, confirmAction, el, openDialog, showError, toast } from './ui.js';
import { on } from './state.js';

function coins(value) {
    const number = Number(value);
    return Number.isFinite(number) ? number.toLocaleString('zh-CN', { maximumFractionDigits: 2 }) : String(value);
}

async function showVersion() {
    try {
        const health = await api('/api/health');
        $('#version').textContent = `版本 ${health.version}`;
    } catch {
        $('#version').textContent = '无法连接本地服务';
    }
}

// ---------- active key and balance ----------

let keys = [];

async function refreshActiveKey() {
    const pill = $('#key-pill');
    try {
        keys = (await api('/api/rh-keys')).keys ?? [];
    } catch (error) {
        showError(error);
        return;
    }
    const active = keys.find((key) => key.selected) ?? keys[0];
    pill.classList.toggle('has-key', Boolean(active));
    $('#key-pill-name').textContent = active ? active.name : '未配置 API Key';
    $('#key-pill-balance').textContent = '';
    if (!active) return;
    try {
        const balance = await api('/api/account-balance');
        $('#key-pill-balance').textContent = `余额 ${coins(balance.remainCoins)}`;
    } catch {
        $('#key-pill-balance').textContent = '余额未知';
    }
}

// ---------- key manager ----------

const dialog = () => $('#key-dialog');

function showKeyMessage(text) {
    const box = $('#key-message');
    box.textContent = text;
    box.hidden = !text;
}

function keyRow(key, balance) {
    const coinsText = !balance ? '查询中…' : balance.success ? `余额 ${coins(balance.remainCoins)}` : '余额查询失败';
    const row = el(
        'li',
        { class: `key-item${key.selected ? ' selected' : ''}`, dataset: { id: key.id } },
        el('div', { class: 'key-main' },
            el('strong', {}, key.name, key.selected ? el('span', { class: 'badge' }, '使用中') : null),
            el('span', { class: 'key-masked' }, key.masked)),
        el('span', { class: `key-coins${balance && !balance.success ? ' failed' : ''}`, title: balance?.error ?? '' }, coinsText),
    );
    const select = el('button', { type: 'button', class: 'btn btn-small', disabled: key.selected }, '使用');
    select.addEventListener('click', () => busy(select, async () => {
        await api(`/api/rh-keys/${encodeURIComponent(key.id)}/select`, { method: 'POST' });
        toast(`已切换到 ${key.name}`);
        await reloadKeys();
    }));
    const rename = el('button', { type: 'button', class: 'btn btn-small' }, '重命名');
    rename.addEventListener('click', async () => {
        const name = await askName('新的名称', key.name);
        if (!name) return;
        await busy(rename, async () => {
            await api(`/api/rh-keys/${encodeURIComponent(key.id)}`, { method: 'PUT', json: { name } });
            toast('已重命名');
            await reloadKeys();
        });
    });
    const remove = el('button', { type: 'button', class: 'btn btn-small btn-danger-ghost' }, '删除');
    remove.addEventListener('click', async () => {
        if (!(await confirmAction(`删除 API Key「${key.name}」？删除后无法恢复。`, '删除'))) return;
        await busy(remove, async () => {
            await api(`/api/rh-keys/${encodeURIComponent(key.id)}`, { method: 'DELETE' });
            toast('已删除');
            await reloadKeys();
        });
    });
    row.append(select, rename, remove);
    return row;
}

function drawKeys(balances = new Map()) {
    $('#key-list').replaceChildren(...keys.map((key) => keyRow(key, balances.get(key.id))));
}

async function reloadKeys() {
    keys = (await api('/api/rh-keys')).keys ?? [];
    drawKeys();
    refreshActiveKey();
    if (!keys.length) return;
    try {
        const answer = await api('/api/rh-keys/balances');
        drawKeys(new Map((answer.balances ?? []).map((item) => [item.id, item])));
    } catch (error) {
        showError(error);
    }
}

async function addKey(event) {
    event.preventDefault();
    const button = $('#key-add-button');
    showKeyMessage('');
    await busy(button, async () => {
        try {
            const body = { apiKey: $('#key-value').value.trim(), name: $('#key-name').value.trim() };
            await api('/api/rh-keys', { method: 'POST', json: body });
        } catch (error) {
            showKeyMessage(error.message);
            return;
        }
        $('#key-value').value = '';
        $('#key-name').value = '';
        toast('API Key 已保存（已加密）');
        await reloadKeys();
    });
}

export function openKeyManager() {
    showKeyMessage('');
    openDialog(dialog());
    reloadKeys().catch(showError);
    $('#key-value').focus();
}

// ---------- header text ----------

let header = { version: 1, text: '', font_size: 16, color: '#536985' };

function drawHeader() {
    const box = $('#header-text');
    box.textContent = header.text || '点击添加顶部文字（店名、电话等）';
    box.classList.toggle('placeholder', !header.text);
    box.style.fontSize = header.text ? `${Math.min(header.font_size, 22)}px` : '';
    box.style.color = header.text ? lighten(header.color) : '';
}

// The stored colour is meant for a light page; on the dark bar it is lifted.
function lighten(hex) {
    const value = parseInt(hex.slice(1), 16);
    const channel = (shift) => Math.round(((value >> shift) & 255) * 0.35 + 255 * 0.65);
    return `rgb(${channel(16)}, ${channel(8)}, ${channel(0)})`;
}

async function loadHeader() {
    try {
        header = await api('/api/header-text-settings');
    } catch (error) {
        showError(error);
    }
    drawHeader();
}

function editHeader() {
    $('#header-input').value = header.text;
    $('#header-size').value = header.font_size;
    $('#header-color').value = header.color.toLowerCase();
    openDialog($('#header-dialog'));
}

async function saveHeader(event) {
    event.preventDefault();
    await busy($('#header-save'), async () => {
        header = await api('/api/header-text-settings', {
            method: 'PUT',
            json: {
                version: 1,
                text: $('#header-input').value,
                font_size: Number($('#header-size').value),
                color: $('#header-color').value,
            },
        });
        drawHeader();
        closeDialog($('#header-dialog'));
        toast('顶部文字已保存');
    });
}

// ---------- provider notice ----------

function noticeText(notice, keys) {
    for (const key of keys) {
        const value = notice?.[key];
        if (typeof value === 'string' && value.trim()) return value.trim();
    }
    return '';
}

async function loadNotice() {
    let notice;
    let acknowledged;
    try {
        const latest = await api('/api/fotaro-notice/latest');
        notice = latest?.data && typeof latest.data === 'object' ? latest.data : latest;
        acknowledged = (await api('/api/client-notice/ack')).acknowledged_revision;
    } catch {
        return; // the provider's server is optional; no notice then
    }
    const body = noticeText(notice, ['content', 'body', 'message', 'text']);
    const revision = String(notice?.revision ?? notice?.id ?? notice?.version ?? notice?.updated_at ?? '').trim();
    if (!body || !revision || revision === acknowledged) return;
    $('#notice-title').textContent = noticeText(notice, ['title']) || '通知';
    $('#notice-body').textContent = body;
    $('#notice-body').title = body;
    $('#notice').hidden = false;
    $('#notice-ack').onclick = () => busy($('#notice-ack'), async () => {
        await api('/api/client-notice/ack', { method: 'POST', json: { revision } });
        $('#notice').hidden = true;
    });
}

async function openPage(button, path) {
    await busy(button, async () => {
        await api(path, { method: 'POST' });
        toast('已在浏览器中打开', 'info');
    });
}

// Pages and servers the deployment leaves unconfigured are neither offered nor asked.
async function offerConfiguredPages() {
    let config = {};
    try {
        config = await api('/api/config');
    } catch {
        // the buttons stay; their answers say what is missing
    }
    $('#open-checkin').hidden = config.checkinConfigured === false;
    $('#open-tutorial').hidden = config.tutorialConfigured === false;
    if (config.adminConfigured !== false) loadNotice();
}

export function initTopbar() {
    showVersion();
    offerConfiguredPages();
    refreshActiveKey();
    // Each ended task changed the balance.
    on('task-ended', refreshActiveKey);
    loadHeader();
    $('#key-pill').addEventListener('click', openKeyManager);
    $('#key-add').addEventListener('submit', addKey);
    $('#header-text').addEventListener('click', editHeader);
    $('#header-form').addEventListener('submit', saveHeader);
    $('#open-checkin').addEventListener('click', (event) => openPage(event.currentTarget, '/api/open-checkin'));
    $('#open-tutorial').addEventListener('click', (event) => openPage(event.currentTarget, '/api/open-key-tutorial'));
}

export { refreshActiveKey };
