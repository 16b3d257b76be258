// Background choice and the numeric options of a generation.
import { $, el } from './ui.js';
import { loadPreferences } from './preferences.js';
import { on } from './state.js';

// The service's own palette, in its order.
export const BG_COLORS = [
    ['#FFFFFF', '白色'], ['#438EDB', '蓝色'], ['#CC0000', '红色'],
    ['#67C4F4', '浅蓝'], ['#CCCCCC', '灰色'], ['#1E3A5F', '深蓝'],
];

function chooseColour(hex) {
    $('#bg-color').value = hex.toLowerCase();
    for (const swatch of document.querySelectorAll('#bg-swatches .swatch'))
        swatch.setAttribute('aria-checked', String(swatch.dataset.color === hex.toUpperCase()));
}

export function drawSwatches(custom = []) {
    const all = [...BG_COLORS, ...custom.map((entry) => [entry.color, entry.name])];
    const selected = $('#bg-color').value.toUpperCase();
    $('#bg-swatches').replaceChildren(...all.map(([color, name]) => el('div', { class: 'swatch-item' },
        el('button', {
            type: 'button', class: 'swatch', role: 'radio', title: name, 'aria-label': name,
            'aria-checked': String(color === selected), dataset: { color },
            style: `background:${color}`, onclick: () => chooseColour(color),
        }),
        el('span', { class: 'swatch-label' }, name))));
}

function bindRange(id) {
    const input = $(`#${id}`);
    const show = () => { $(`#${id}-value`).textContent = Number(input.value).toFixed(2); };
    input.addEventListener('input', show);
    show();
}

export function initOptions() {
    chooseColour('#438EDB');
    drawSwatches();
    loadPreferences().then((prefs) => drawSwatches(prefs.custom_bg_colors)).catch(() => {});
    on('preferences', (prefs) => drawSwatches(prefs.custom_bg_colors));
    $('#bg-color').addEventListener('input', () => chooseColour($('#bg-color').value));
    $('#bg-mode').addEventListener('change', () => { $('#bg-color2-field').hidden = $('#bg-mode').value === 'solid'; });
    for (const id of ['consistency', 'amount', 'face-ratio', 'vertical-offset']) bindRange(id);
}

// The form fields of /api/submit other than the photo, clothing, hair and prompt.
export function optionFields() {
    const mode = $('#bg-mode').value;
    return {
        bg_color: $('#bg-color').value.toUpperCase(),
        bg_mode: mode,
        bg_color2: mode === 'solid' ? '' : $('#bg-color2').value.toUpperCase(),
        consistency: $('#consistency').value,
        amount: $('#amount').value,
        face_ratio: $('#face-ratio').value,
        vertical_offset: $('#vertical-offset').value,
        resolution: $('#resolution').value,
        dpi: $('#dpi').value,
        instance_type: $('#instance-type').value,
        seed: $('#seed').value.trim(),
        refine: String($('#refine').checked),
        face_align: String($('#face-align').checked),
    };
}

export function backgroundName() {
    const hex = $('#bg-color').value.toUpperCase();
    return BG_COLORS.find(([color]) => color === hex)?.[1] ?? hex;
}
