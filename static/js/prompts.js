// Prompt chips: the nine main-screen chips toggle prompt texts into the
// request; the editor changes the library, main slots and defaults.
import { api } from './api.js';
import { $, busy, closeDialog, confirmAction, el, openDialog, showError, toast } from './ui.js';

const START_CHIP = '智能优化';
let config = null;
const chosen = new Set();
let draft = null;

function chipFor(name) {
    return config.presets.find((preset) => preset.name === name);
}

function drawChips() {
    const chips = config.main_slots.map((name) => el('button', {
        type: 'button', class: 'chip', 'aria-pressed': String(chosen.has(name)), title: chipFor(name)?.prompt ?? '',
        onclick: (event) => {
            if (chosen.has(name)) chosen.delete(name);
            else chosen.add(name);
            event.currentTarget.setAttribute('aria-pressed', String(chosen.has(name)));
        },
    }, name));
    $('#prompt-chips').replaceChildren(...chips);
}

async function loadPrompts() {
    try {
        config = await api('/api/prompt-presets');
    } catch (error) {
        showError(error);
        return;
    }
    const start = config.presets.find((preset) => preset.origin_name === START_CHIP);
    if (start && chosen.size === 0) chosen.add(start.name);
    drawChips();
}

// The prompt text: the chosen chips' prompts, then the operator's own words.
export function promptText() {
    const parts = [];
    for (const name of config?.main_slots ?? []) {
        if (chosen.has(name) && chipFor(name)) parts.push(chipFor(name).prompt);
    }
    const extra = $('#prompt-extra').value.trim();
    if (extra) parts.push(extra);
    return parts.join('\n');
}

// ---------- editor ----------

function showEditorMessage(text) {
    $('#prompt-message').textContent = text;
    $('#prompt-message').hidden = !text;
}

function editorRow(preset, index) {
    const slotted = draft.main_slots.includes(preset.name);
    const name = el('input', { type: 'text', value: preset.name, maxlength: '20', 'aria-label': '胶囊名称' });
    name.addEventListener('change', () => {
        const old = preset.name;
        preset.name = name.value.trim();
        draft.main_slots = draft.main_slots.map((slot) => (slot === old ? preset.name : slot));
    });
    const prompt = el('textarea', { rows: '2', maxlength: '2000', 'aria-label': '提示词' }, preset.prompt);
    prompt.addEventListener('change', () => { preset.prompt = prompt.value; });
    const slot = el('input', { type: 'checkbox', checked: slotted, 'aria-label': '显示在主界面', title: '显示在主界面' });
    slot.addEventListener('change', () => {
        if (slot.checked) draft.main_slots.push(preset.name);
        else draft.main_slots = draft.main_slots.filter((entry) => entry !== preset.name);
        showEditorMessage(draft.main_slots.length === 9 ? '' : `主界面已选 ${draft.main_slots.length} 个，需要正好 9 个`);
    });
    const actions = el('div', { class: 'row-actions' });
    if (preset.origin_name) {
        const restore = el('button', { type: 'button', class: 'btn btn-small' }, '恢复默认');
        restore.addEventListener('click', () => reset(restore, { scope: 'item', origin_name: preset.origin_name }));
        actions.append(restore);
    }
    const remove = el('button', { type: 'button', class: 'btn btn-small btn-danger-ghost' }, '删除');
    remove.addEventListener('click', () => {
        draft.presets.splice(index, 1);
        draft.main_slots = draft.main_slots.filter((entry) => entry !== preset.name);
        drawEditor();
    });
    actions.append(remove);
    return el('div', { class: 'prompt-row' }, slot,
        el('div', {}, name, preset.origin_name ? el('div', { class: 'origin' }, `默认：${preset.origin_name}`) : null),
        prompt, actions);
}

function drawEditor() {
    $('#prompt-table').replaceChildren(...draft.presets.map(editorRow));
}

function openEditor() {
    if (!config) return;
    draft = structuredClone(config);
    showEditorMessage('');
    drawEditor();
    openDialog($('#prompt-dialog'));
}

function adopt(saved) {
    config = saved;
    for (const name of [...chosen]) if (!chipFor(name)) chosen.delete(name);
    drawChips();
}

async function save(button) {
    showEditorMessage('');
    await busy(button, async () => {
        try {
            adopt(await api('/api/prompt-presets', { method: 'PUT', json: draft }));
        } catch (error) {
            showEditorMessage(error.message);
            return;
        }
        closeDialog($('#prompt-dialog'));
        toast('提示词胶囊已保存');
    });
}

async function reset(button, body) {
    if (body.scope === 'all' && !(await confirmAction('恢复全部默认胶囊？自己添加和修改的胶囊都会被替换。', '恢复默认'))) return;
    await busy(button, async () => {
        try {
            adopt(await api('/api/prompt-presets/reset', { method: 'POST', json: body }));
        } catch (error) {
            showEditorMessage(error.message);
            return;
        }
        draft = structuredClone(config);
        drawEditor();
        toast('已恢复默认');
    });
}

export function initPrompts() {
    loadPrompts();
    $('#prompt-edit').addEventListener('click', openEditor);
    $('#prompt-add').addEventListener('click', () => {
        draft.presets.push({ name: `新胶囊${draft.presets.length + 1}`, prompt: '', origin_name: '' });
        drawEditor();
        $('#prompt-table').lastElementChild?.scrollIntoView({ block: 'nearest' });
    });
    $('#prompt-save').addEventListener('click', (event) => save(event.currentTarget));
    $('#prompt-reset-all').addEventListener('click', (event) => reset(event.currentTarget, { scope: 'all' }));
}
