// Clothing and hairstyle. The preview-card catalogue is not served yet, so
// this panel offers the same two choices as written descriptions; the cards
// replace the text fields here once the catalogue routes exist.
import { $, el } from './ui.js';

export function initPresets() {
    $('#preset-panel').append(
        el('h3', { class: 'card-title' }, '服装与发型'),
        el('div', { class: 'grid-2' },
            el('label', { class: 'field' }, '服装',
                el('input', { type: 'text', id: 'clothing', maxlength: '200', placeholder: '例如 深色西装 白衬衫' })),
            el('label', { class: 'field' }, '发型',
                el('input', { type: 'text', id: 'hairstyle', maxlength: '200', placeholder: '例如 保持原发型' }))),
    );
}

// The chosen clothing and hairstyle as the submit fields.
export function presetChoices() {
    return { clothing: $('#clothing').value.trim(), hairstyle: $('#hairstyle').value.trim() };
}
