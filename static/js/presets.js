// Clothing and hairstyle as preview cards from the service's catalogue, one
// tab per group of categories (男士, 女士). One clothing and one hairstyle
// are chosen at a time, from any tab; their prompt texts go into the request.
import { api } from './api.js';
import { $, el, showError } from './ui.js';

const KINDS = { clothing: '服装', hairstyle: '发型' };
const chosen = { clothing: null, hairstyle: null }; // { key, name, prompt, tab }
let tabs = []; // { label, groups: [{ kind, category }] }
let activeTab = 0;

// clothing, hairstyle, or null for a category the request has no field for.
function kindOf(category) {
    if (Object.hasOwn(KINDS, category.style_type ?? '')) return category.style_type;
    if (/cloth/i.test(category.id)) return 'clothing';
    if (/hair/i.test(category.id)) return 'hairstyle';
    return null;
}

// 男士 and 女士 from the category's id or name; any other category is a tab of its own.
function tabLabel(category) {
    if (/female/i.test(category.id) || category.name.startsWith('女')) return '女士';
    if (/male/i.test(category.id) || category.name.startsWith('男')) return '男士';
    return category.name;
}

function groupTabs(categories) {
    const byLabel = new Map();
    for (const category of categories) {
        const kind = kindOf(category);
        if (!kind || !Array.isArray(category.options) || !category.options.length) continue;
        const label = tabLabel(category);
        if (!byLabel.has(label)) byLabel.set(label, { label, groups: [] });
        byLabel.get(label).groups.push({ kind, category });
    }
    return [...byLabel.values()];
}

// Local previews are static files; remote ones come through the service's relay.
function previewSource(url) {
    if (!url) return '';
    if (url.startsWith('/')) return url;
    return `/api/preset-image?url=${encodeURIComponent(url)}`;
}

function isChosen(kind, key) {
    return (chosen[kind]?.key ?? null) === key;
}

function choose(kind, choice) {
    chosen[kind] = choice;
    for (const card of document.querySelectorAll(`.preset-card[data-kind="${kind}"]`))
        card.setAttribute('aria-checked', String(isChosen(kind, card.dataset.key || null)));
    drawSummary();
}

function picture(option) {
    const source = previewSource(option.previewUrl);
    const blank = el('span', { class: 'preset-blank', 'aria-hidden': 'true' }, option.name.slice(0, 2));
    if (!source) return blank;
    const image = el('img', { src: source, alt: '' });
    image.addEventListener('error', () => image.replaceWith(blank), { once: true });
    return image;
}

function optionCard(kind, category, option, tab) {
    const key = `${category.id}/${option.index}`;
    return el('button', {
        type: 'button', class: 'preset-card', role: 'radio', title: `${option.name}：${option.prompt ?? ''}`, 'aria-label': option.name,
        'aria-checked': String(isChosen(kind, key)), dataset: { kind, key },
        onclick: () => choose(kind, { key, name: option.name, prompt: option.prompt ?? '', tab }),
    }, picture(option), el('span', { class: 'preset-name' }, option.name));
}

function noneCard(kind) {
    return el('button', {
        type: 'button', class: 'preset-card preset-none', role: 'radio', 'aria-label': `${KINDS[kind]}不指定`,
        'aria-checked': String(chosen[kind] === null), dataset: { kind, key: '' },
        onclick: () => choose(kind, null),
    }, el('span', { class: 'preset-blank', 'aria-hidden': 'true' }, '—'), el('span', { class: 'preset-name' }, '不指定'));
}

function groupView({ kind, category }, tab) {
    return el('section', { class: 'preset-group', dataset: { category: category.id } },
        el('h4', { class: 'preset-group-title' }, category.name),
        el('div', { class: 'preset-cards', role: 'radiogroup', 'aria-label': category.name },
            noneCard(kind), ...category.options.map((option) => optionCard(kind, category, option, tab.label))));
}

function drawSummary() {
    const part = (kind) => `${KINDS[kind]} ${chosen[kind] ? `${chosen[kind].name}（${chosen[kind].tab}）` : '不指定'}`;
    $('#preset-summary').textContent = `已选：${part('clothing')} · ${part('hairstyle')}`;
}

function showTab(index) {
    activeTab = index;
    for (const [i, button] of document.querySelectorAll('#preset-tabs [role=tab]').entries()) {
        button.setAttribute('aria-selected', String(i === index));
        button.tabIndex = i === index ? 0 : -1;
    }
    const tab = tabs[index];
    $('#preset-tab-panel').setAttribute('aria-label', tab.label);
    $('#preset-tab-panel').replaceChildren(...tab.groups.map((group) => groupView(group, tab)));
}

// Arrow keys move between tabs, as in any tab list.
function tabKeys(event) {
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (!step) return;
    event.preventDefault();
    const next = (activeTab + step + tabs.length) % tabs.length;
    showTab(next);
    document.querySelectorAll('#preset-tabs [role=tab]')[next].focus();
}

function drawTabs() {
    $('#preset-tabs').replaceChildren(...tabs.map((tab, index) => el('button', {
        type: 'button', role: 'tab', class: 'preset-tab', 'aria-selected': 'false', 'aria-controls': 'preset-tab-panel',
        onclick: () => showTab(index),
    }, tab.label)));
    $('#preset-tabs').hidden = tabs.length < 2;
    showTab(0);
}

async function loadCatalogue() {
    try {
        tabs = groupTabs((await api('/api/options')).categories ?? []);
    } catch (error) {
        showError(error);
        tabs = [];
    }
    if (!tabs.length) {
        $('#preset-tab-panel').replaceChildren(el('p', { class: 'muted small' }, '没有可用的服装与发型预设'));
        return;
    }
    drawTabs();
}

export function initPresets() {
    const tabList = el('div', { class: 'preset-tabs', id: 'preset-tabs', role: 'tablist', 'aria-label': '预设分组' });
    tabList.addEventListener('keydown', tabKeys);
    $('#preset-panel').append(
        el('h3', { class: 'card-title' }, '服装与发型', tabList),
        el('div', { class: 'preset-tab-panel', id: 'preset-tab-panel', role: 'tabpanel' }),
        el('p', { class: 'preset-summary', id: 'preset-summary', 'aria-live': 'polite' }),
    );
    drawSummary();
    loadCatalogue();
}

// The chosen clothing and hairstyle as the submit fields: their prompt texts.
export function presetChoices() {
    return { clothing: chosen.clothing?.prompt ?? '', hairstyle: chosen.hairstyle?.prompt ?? '' };
}
