// Layout and print: the sheet preview follows every change of paper, size,
// counts, gap and guides; the sheet is then printed or saved.
import { api } from './api.js';
import { $, askName, blobToBase64, busy, confirmAction, debounce, el, inDesktopWindow, showError, toast } from './ui.js';
import { emit, on, state } from './state.js';
import { loadPreferences, patchPreferences } from './preferences.js';
import { exportOptions, loadPhotoSizes, saveImage } from './output.js';
import { describeCorrection, isCalibrated, proofParameters } from './print_calibration.js';

// Sheets lie landscape, long side first, as the printer takes them.
const PAPERS = {
    '5寸': [127, 89], '6寸': [152, 102], '7寸': [178, 127], '8寸': [203, 152], A5: [210, 148], A4: [297, 210],
};
const PHOTO_SIZES = { 一寸: [25, 35], 小一寸: [22, 32], 大一寸: [33, 48], 二寸: [35, 49], 小二寸: [35, 45] };
// The sheet's resolution, at which a custom size in pixels is converted.
const SHEET_DPI = 300;
const documentSizes = new Map(); // 'doc:<id>' → row of /api/layout/photo-sizes
const SHEET_MAX_HEIGHT = () => (window.innerHeight <= 800 ? 240 : 340);

let sheet = null; // { previewB64, facts, sourceUrl }
// Why printing is off ('' when a printer may take the sheet).
let printBlocked = '';
let pending = null;
const imageCache = new Map();
const driverProfiles = new Map();
let quickPresets = [];

function paperMm() {
    const name = $('#paper-size').value;
    if (name === '自定义') return [Number($('#paper-w').value), Number($('#paper-h').value)];
    return PAPERS[name];
}

async function sourceBase64() {
    const source = state.sheetSource;
    if (!imageCache.has(source.url)) {
        const response = await fetch(source.url);
        if (!response.ok) throw new Error('排版用的照片已不存在，请重新选择');
        imageCache.set(source.url, await blobToBase64(await response.blob()));
    }
    return imageCache.get(source.url);
}

// The photo's size on the sheet in mm: a common size, a document's, or the operator's own in mm or px.
function photoSizeMm() {
    const choice = $('#photo-size').value;
    if (PHOTO_SIZES[choice]) return PHOTO_SIZES[choice];
    const row = documentSizes.get(choice);
    if (row) return [row.width_mm, row.height_mm];
    const [width, height] = [Number($('#photo-custom-w').value), Number($('#photo-custom-h').value)];
    if ($('#photo-custom-unit').value === 'mm') return [width, height];
    return [width, height].map((px) => Math.round((px / SHEET_DPI) * 25.4 * 100) / 100);
}

function photoSizeLabel() {
    const choice = $('#photo-size').value;
    if (PHOTO_SIZES[choice]) return choice;
    const row = documentSizes.get(choice);
    if (row) return row.name;
    const unit = $('#photo-custom-unit').value;
    return `自定义 ${$('#photo-custom-w').value}×${$('#photo-custom-h').value} ${unit}`;
}

function photoSizeChanged() {
    $('#photo-custom').hidden = $('#photo-size').value !== 'custom';
    refreshSoon();
}

async function loadDocumentSizes() {
    const group = $('#photo-size-documents');
    for (const row of await loadPhotoSizes()) {
        documentSizes.set(`doc:${row.id}`, row);
        const mm = `${Math.round(row.width_mm * 10) / 10}×${Math.round(row.height_mm * 10) / 10}`;
        group.append(el('option', { value: `doc:${row.id}` }, `${row.name} ${mm}`));
    }
}

// The layout request without the image.
function layoutParameters() {
    const [width, height] = paperMm();
    const guideStyle = $('#guide-style').value;
    const body = {
        paper_width_mm: width,
        paper_height_mm: height,
        dpi: 300,
        gap_mm: Number($('#gap').value) || 0,
        guides: guideStyle !== 'none',
        guide_style: guideStyle === 'none' ? 'full' : guideStyle,
        guide_color: $('#guide-color').value.toUpperCase(),
    };
    if ($('#layout-mode').value === 'mixed') {
        body.orientation = 'mixed';
        body.one_inch_count = Number($('#one-inch-count').value) || 0;
        body.two_inch_count = Number($('#two-inch-count').value) || 0;
    } else {
        [body.photo_w_mm, body.photo_h_mm] = photoSizeMm();
        const count = $('#photo-count').value.trim();
        if (count) body.count = Number(count);
    }
    return body;
}

function setSheetShape(width, height) {
    const box = $('#sheet');
    box.style.aspectRatio = `${width} / ${height}`;
    box.style.width = `min(100%, ${Math.round((SHEET_MAX_HEIGHT() * width) / height)}px)`;
}

function describe(facts) {
    const paper = `${facts.paper_width_mm}×${facts.paper_height_mm} mm`;
    if (facts.orientation === 'mixed') {
        return `混排 共 ${facts.total} 张（1 寸 ${$('#one-inch-count').value} 张 + 2 寸 ${$('#two-inch-count').value} 张）· ${paper}`;
    }
    return `共 ${facts.total} 张 · ${facts.rows} 行 × ${facts.cols} 列 · ${photoSizeLabel()} · ${paper}`;
}

function setSheetReady(ready) {
    $('#sheet-save').disabled = !ready;
    $('#sheet-print').disabled = !ready || Boolean(printBlocked);
    $('#sheet-print').title = printBlocked;
}

// Shows whose photo the sheet holds, with its thumbnail and the pin.
function drawSheetSource() {
    const source = state.sheetSource;
    $('#sheet-source').hidden = !source;
    if (!source) return;
    $('#sheet-source-thumb').src = source.url;
    $('#sheet-source-thumb').alt = source.label;
    $('#sheet-source-name').textContent = source.label;
    $('#sheet-source-name').title = source.label;
    $('#sheet-pin').setAttribute('aria-pressed', String(state.sheetPinned));
    $('#sheet-pin').textContent = state.sheetPinned ? '已固定' : '固定';
}

// Empties the sheet: its photo is gone (the loaded photo was replaced).
function clearSheet() {
    pending?.abort();
    state.sheetSource = null;
    state.sheetPinned = false;
    sheet = null;
    setSheetReady(false);
    $('#sheet-image').hidden = true;
    $('#sheet-image').removeAttribute('src');
    $('#sheet-empty').hidden = false;
    $('#sheet-facts').textContent = '';
    drawSheetSource();
}

async function refreshPreview() {
    const [width, height] = paperMm();
    setSheetShape(width, height);
    if (!state.sheetSource) return;
    const sourceUrl = state.sheetSource.url;
    // Until the new sheet arrives, print and save would use the old one.
    setSheetReady(false);
    pending?.abort();
    const controller = new AbortController();
    pending = controller;
    const spinner = setTimeout(() => { $('#sheet-spinner').hidden = false; }, 300);
    try {
        const body = { ...layoutParameters(), image_b64: await sourceBase64() };
        const answer = await api('/api/layout/preview', { method: 'POST', json: body, signal: controller.signal });
        // Soft-proofed for the eye only: the sheet that prints stays the unconverted one.
        const proof = proofParameters();
        const shown = proof
            ? (await api('/api/layout/preview', { method: 'POST', json: { ...body, ...proof }, signal: controller.signal })).preview_b64
            : answer.preview_b64;
        if (pending !== controller) return;
        sheet = { previewB64: answer.preview_b64, facts: answer, sourceUrl };
        $('#sheet-image').src = `data:image/png;base64,${shown}`;
        $('#sheet').classList.toggle('is-proofed', Boolean(proof));
        $('#sheet-image').hidden = false;
        $('#sheet-empty').hidden = true;
        $('#sheet-facts').textContent = describe(answer);
        $('#sheet-facts').classList.remove('field-error');
        setSheetShape(answer.paper_width_mm, answer.paper_height_mm);
        setSheetReady(true);
        emit('sheet');
    } catch (error) {
        if (error.name === 'AbortError') return;
        sheet = null;
        setSheetReady(false);
        $('#sheet-facts').textContent = error.message;
        $('#sheet-facts').classList.add('field-error');
    } finally {
        clearTimeout(spinner);
        if (pending === controller) {
            pending = null;
            $('#sheet-spinner').hidden = true;
        }
    }
}

const refreshSoon = debounce(refreshPreview, 200);

// ---------- saving and printing ----------

// Lays the current sheet photo out with the current settings and prints it.
export async function layOutAndPrint() {
    await refreshPreview();
    if (sheet) await printSheet();
}

export async function saveSheet() {
    if (!sheet) return;
    await busy($('#sheet-save'), async () => {
        const format = $('#save-format').value;
        // The sheet is composed at the export resolution, so that it keeps its
        // true size in every format; a PDF page is the paper.
        const dpi = exportOptions()?.dpi ?? SHEET_DPI;
        const body = { ...layoutParameters(), dpi, image_b64: await sourceBase64(), format: format === 'jpg' ? 'jpg' : 'png' };
        const answer = await api('/api/layout/print', { method: 'POST', json: body });
        const pdf = format === 'pdf' && inDesktopWindow();
        const name = `排版_${answer.total}张.${pdf ? 'pdf' : format === 'jpg' ? 'jpg' : 'png'}`;
        await saveImage({ url: answer.download_url, downloadUrl: answer.download_url },
            pdf ? { filename: name, format: 'pdf', options: null } : { filename: name });
    });
}

function printSettings() {
    const [width, height] = paperMm();
    const printer = $('#printer').value;
    const icc = $('#icc-profile').selectedOptions[0];
    const settings = {
        printer,
        paper_size: $('#paper-size').value,
        copies: Number($('#copies').value) || 1,
        color: $('#print-color').value === 'color',
        orientation: 'auto',
        icc_profile: icc?.value ? { name: icc.textContent, path: icc.value } : null,
    };
    if (settings.paper_size === '自定义') Object.assign(settings, { paper_width_mm: width, paper_height_mm: height });
    if (driverProfiles.has(printer)) settings.driver_profile = driverProfiles.get(printer);
    return settings;
}

export async function printSheet() {
    if (printBlocked) return toast(printBlocked, 'info');
    // Never the sheet of a photo the panel no longer shows.
    if (sheet && sheet.sourceUrl !== state.sheetSource?.url) await refreshPreview();
    if (!sheet || sheet.sourceUrl !== state.sheetSource?.url) return;
    await busy($('#sheet-print'), async () => {
        const answer = await api('/api/print/quick', {
            method: 'POST', json: { image_b64: sheet.previewB64, config: printSettings() },
        });
        const corrected = describeCorrection(answer.calibration);
        toast(`已发送到打印机（任务 ${answer.job_id}）${corrected ? `，${corrected}` : ''}`);
    });
}

// ---------- printers, ICC, presets ----------

async function loadPrinters() {
    const select = $('#printer');
    try {
        const answer = await api('/api/printers');
        const names = answer.printers ?? [];
        select.replaceChildren(...names.map((name) => el('option', { value: name, selected: name === answer.default }, name)));
        if (!names.length) select.replaceChildren(el('option', { value: '' }, '未找到打印机'));
        printBlocked = names.length ? '' : '未找到打印机：请先在系统中添加打印机，然后重新打开本程序';
        setSheetReady(Boolean(sheet));
    } catch (error) {
        select.replaceChildren(el('option', { value: '' }, '打印服务不可用'));
        select.title = error.message;
    }
}

async function loadIccProfiles() {
    try {
        const answer = await api('/api/print/icc-profiles');
        for (const profile of answer.profiles ?? []) addIccOption(profile, false);
    } catch (error) {
        showError(error);
    }
}

function addIccOption(profile, select) {
    let option = [...$('#icc-profile').options].find((item) => item.value === profile.path);
    if (!option) {
        option = el('option', { value: profile.path }, profile.name);
        $('#icc-profile').append(option);
    }
    if (select) option.selected = true;
}

async function pickIcc(button) {
    await busy(button, async () => {
        const answer = await api('/api/print/icc-profiles/pick', { method: 'POST' });
        if (answer.cancelled) return;
        addIccOption(answer.profile, true);
        toast(`已选择 ${answer.profile.name}`);
    });
}

async function printerPreferences(button) {
    const printer = $('#printer').value;
    await busy(button, async () => {
        const body = { printer };
        if (driverProfiles.has(printer)) body.driver_profile = driverProfiles.get(printer);
        const answer = await api('/api/printers/preferences', { method: 'POST', json: body });
        driverProfiles.set(printer, answer.driver_profile);
        toast('打印机首选项已保存');
    });
}

function drawPresets(selectedName = '') {
    $('#quick-preset').replaceChildren(el('option', { value: '' }, '（无）'),
        ...quickPresets.map((preset) => el('option', { value: preset.name, selected: preset.name === selectedName },
            isCalibrated(preset.printer) ? `${preset.name}（已校准）` : preset.name)));
}

async function loadPresets() {
    try {
        const answer = await api('/api/quick-print-config');
        quickPresets = Array.isArray(answer) ? answer.filter((preset) => preset && typeof preset.name === 'string') : [];
    } catch (error) {
        showError(error);
    }
    drawPresets();
}

function applyPreset(name) {
    const preset = quickPresets.find((item) => item.name === name);
    if (!preset) return;
    if (preset.printer && [...$('#printer').options].some((option) => option.value === preset.printer)) $('#printer').value = preset.printer;
    if (preset.paper_size) $('#paper-size').value = preset.paper_size;
    if (preset.paper_width_mm) $('#paper-w').value = preset.paper_width_mm;
    if (preset.paper_height_mm) $('#paper-h').value = preset.paper_height_mm;
    $('#copies').value = preset.copies ?? 1;
    $('#print-color').value = preset.color === false ? 'grey' : 'color';
    if (preset.icc_profile?.path) addIccOption(preset.icc_profile, true);
    else $('#icc-profile').value = '';
    if (preset.driver_profile && preset.printer) driverProfiles.set(preset.printer, preset.driver_profile);
    paperChanged();
    toast(`已应用预设「${name}」`, 'info');
}

async function storePresets(next, selectedName) {
    await api('/api/quick-print-config', { method: 'POST', json: next });
    quickPresets = next;
    drawPresets(selectedName);
}

async function savePreset(button) {
    const name = await askName('预设名称', $('#quick-preset').value);
    if (!name) return;
    await busy(button, async () => {
        const preset = { name, ...printSettings() };
        await storePresets([...quickPresets.filter((item) => item.name !== name), preset], name);
        toast(`预设「${name}」已保存`);
    });
}

async function deletePreset(button) {
    const name = $('#quick-preset').value;
    if (!name) return toast('请先选择要删除的预设', 'info');
    if (!(await confirmAction(`删除快捷预设「${name}」？`, '删除'))) return;
    await busy(button, async () => {
        await storePresets(quickPresets.filter((item) => item.name !== name), '');
        toast('预设已删除');
    });
}

// ---------- controls ----------

function paperChanged() {
    $('#custom-paper').hidden = $('#paper-size').value !== '自定义';
    refreshSoon();
}

function modeChanged() {
    const mixed = $('#layout-mode').value === 'mixed';
    $('#single-options').hidden = mixed;
    $('#mixed-options').hidden = !mixed;
    refreshSoon();
}

// Sheet settings the operator has changed already: stored preferences that
// arrive after that must not overwrite them.
const changedByOperator = new Set();

function applyPreferences(prefs) {
    const set = (id, value) => {
        if (value !== undefined && value !== null && !changedByOperator.has(id)) $(`#${id}`).value = value;
    };
    set('paper-size', prefs.paper_size);
    set('paper-w', prefs.custom_paper?.w);
    set('paper-h', prefs.custom_paper?.h);
    set('gap', prefs.gap_mm ?? 0);
    set('guide-color', prefs.guide_color?.toLowerCase());
    set('guide-style', prefs.guide_style);
    paperChanged();
}

// Remembers the sheet settings the operator changes; invalid entries are
// answered with the service's message and not kept.
function rememberPreferences(field) {
    const changes = {
        'paper-size': () => ({ paper_size: $('#paper-size').value }),
        'paper-w': () => ({ custom_paper: { w: Number($('#paper-w').value), h: Number($('#paper-h').value) } }),
        'paper-h': () => ({ custom_paper: { w: Number($('#paper-w').value), h: Number($('#paper-h').value) } }),
        gap: () => ({ gap_mm: Number($('#gap').value) }),
        'guide-color': () => ({ guide_color: $('#guide-color').value.toUpperCase() }),
        'guide-style': () => ($('#guide-style').value === 'none' ? null : { guide_style: $('#guide-style').value }),
    }[field];
    const patch = changes?.();
    if (patch) patchPreferences(patch).then((prefs) => prefs && emit('preferences', prefs));
}

export function useLoadedPhoto() {
    if (!state.photo) return toast('请先在左侧载入照片', 'info');
    state.sheetSource = { url: state.photo.url, label: `${state.photo.name}（载入的照片）`, fromPhoto: true };
    emit('sheet-source');
}

function photoChanged() {
    // The loaded photo's address ends with it: a sheet made from it goes too.
    if (state.sheetSource?.fromPhoto && state.sheetSource.url !== state.photo?.url) clearSheet();
}

export function initLayout() {
    const [width, height] = paperMm();
    setSheetShape(width, height);
    loadPreferences().then(applyPreferences).catch(showError);
    loadPrinters();
    loadIccProfiles();
    loadPresets();
    on('sheet-source', () => {
        drawSheetSource();
        refreshPreview();
    });
    on('photo', photoChanged);
    $('#sheet-pin').addEventListener('click', () => {
        state.sheetPinned = !state.sheetPinned;
        drawSheetSource();
    });
    on('proof', refreshSoon);
    on('calibration', () => drawPresets($('#quick-preset').value));
    $('#paper-size').addEventListener('change', paperChanged);
    $('#layout-mode').addEventListener('change', modeChanged);
    $('#photo-size').addEventListener('change', photoSizeChanged);
    for (const id of ['photo-custom-w', 'photo-custom-h', 'photo-custom-unit']) $(`#${id}`).addEventListener('input', refreshSoon);
    loadDocumentSizes().catch(showError);
    for (const id of ['paper-w', 'paper-h', 'photo-size', 'photo-count', 'one-inch-count', 'two-inch-count', 'gap', 'guide-style', 'guide-color']) {
        $(`#${id}`).addEventListener('input', refreshSoon);
    }
    for (const id of ['paper-size', 'paper-w', 'paper-h', 'gap', 'guide-color', 'guide-style']) {
        $(`#${id}`).addEventListener('change', () => {
            changedByOperator.add(id);
            rememberPreferences(id);
        });
    }
    $('#sheet-use-photo').addEventListener('click', useLoadedPhoto);
    $('#sheet-save').addEventListener('click', saveSheet);
    $('#sheet-print').addEventListener('click', printSheet);
    $('#icc-pick').addEventListener('click', (event) => pickIcc(event.currentTarget));
    $('#printer-preferences').addEventListener('click', (event) => printerPreferences(event.currentTarget));
    $('#quick-preset').addEventListener('change', () => applyPreset($('#quick-preset').value));
    $('#preset-save').addEventListener('click', (event) => savePreset(event.currentTarget));
    $('#preset-delete').addEventListener('click', (event) => deletePreset(event.currentTarget));
    window.addEventListener('resize', debounce(() => setSheetShape(...(sheet ? [sheet.facts.paper_width_mm, sheet.facts.paper_height_mm] : paperMm())), 150));
}
