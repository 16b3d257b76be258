// Background maker: plain and gradient backgrounds at a photo size, previewed
// and saved; colours can be kept in the operator's own palette.
import { api } from './api.js';
import { $, busy, debounce, el, openDialog, showError, toast } from './ui.js';
import { emit } from './state.js';
import { BG_COLORS } from './options.js';
import { loadPreferences, patchPreferences } from './preferences.js';
import { saveImage } from './output.js';

// Photo sizes at 300 dpi, as pixels.
const SIZES = [
    ['一寸', 25, 35], ['小一寸', 22, 32], ['大一寸', 33, 48], ['二寸', 35, 49], ['小二寸', 35, 45],
].map(([name, w, h]) => [name, Math.round((w / 25.4) * 300), Math.round((h / 25.4) * 300)]);

let image = null;
let request = 0;

async function render() {
    const ticket = ++request;
    const spinner = setTimeout(() => { $('#bg-spinner').hidden = false; }, 300);
    try {
        const answer = await api('/api/bg/generate', {
            method: 'POST',
            json: {
                width: Number($('#bgm-width').value), height: Number($('#bgm-height').value),
                bg_mode: $('#bgm-mode').value,
                color1: $('#bgm-color1').value.toUpperCase(),
                color2: $('#bgm-mode').value === 'solid' ? '' : $('#bgm-color2').value.toUpperCase(),
            },
        });
        if (ticket !== request) return;
        image = answer.image_b64;
        $('#bg-preview').src = `data:${answer.mime};base64,${answer.image_b64}`;
        $('#bg-preview').hidden = false;
        $('#bgm-save').disabled = false;
    } catch (error) {
        if (ticket !== request) return;
        image = null;
        $('#bgm-save').disabled = true;
        showError(error);
    } finally {
        clearTimeout(spinner);
        if (ticket === request) $('#bg-spinner').hidden = true;
    }
}

const renderSoon = debounce(render, 250);

function drawSwatches(custom = []) {
    const all = [...BG_COLORS, ...custom.map((entry) => [entry.color, entry.name])];
    $('#bgm-swatches').replaceChildren(...all.map(([color, name]) => el('button', {
        type: 'button', class: 'swatch', title: name, 'aria-label': name, style: `background:${color}`,
        onclick: () => {
            $('#bgm-color1').value = color.toLowerCase();
            renderSoon();
        },
    })));
}

async function keepColour(button) {
    await busy(button, async () => {
        const prefs = await loadPreferences();
        const color = $('#bgm-color1').value.toUpperCase();
        const list = [...(prefs.custom_bg_colors ?? [])];
        if (list.some((entry) => entry.color === color) || BG_COLORS.some(([known]) => known === color)) {
            toast('这个颜色已在常用颜色中', 'info');
            return;
        }
        list.push({ name: color, color });
        const saved = await patchPreferences({ custom_bg_colors: list });
        if (!saved) return;
        drawSwatches(saved.custom_bg_colors);
        emit('preferences', saved);
        toast('已加入常用颜色');
    });
}

export function openBackgroundMaker() {
    openDialog($('#background-dialog'));
    loadPreferences().then((prefs) => drawSwatches(prefs.custom_bg_colors)).catch(() => drawSwatches());
    render();
}

export function initBackground() {
    $('#bgm-size').replaceChildren(
        ...SIZES.map(([name, w, h]) => el('option', { value: `${w}x${h}`, selected: name === '小二寸' }, `${name}（${w}×${h}）`)),
        el('option', { value: '' }, '自定义'));
    $('#bgm-size').addEventListener('change', () => {
        const [w, h] = $('#bgm-size').value.split('x');
        if (w) {
            $('#bgm-width').value = w;
            $('#bgm-height').value = h;
        }
        renderSoon();
    });
    for (const id of ['bgm-width', 'bgm-height']) {
        $(`#${id}`).addEventListener('input', () => {
            $('#bgm-size').value = '';
            renderSoon();
        });
    }
    for (const id of ['bgm-mode', 'bgm-color1', 'bgm-color2']) $(`#${id}`).addEventListener('input', renderSoon);
    $('#open-background').addEventListener('click', openBackgroundMaker);
    $('#bgm-keep').addEventListener('click', (event) => keepColour(event.currentTarget));
    $('#bgm-save').addEventListener('click', (event) => busy(event.currentTarget, () => saveImage(
        { imageB64: image }, { filename: `背景_${$('#bgm-width').value}x${$('#bgm-height').value}.png` })));
}
