// Print calibration and soft-proofing. The 打印校准 dialog prints the
// calibration sheet (or saves it), takes what the operator measured on its two
// rulers and shows or resets the correction stored for the printer and paper;
// the service then scales every print on them. The 模拟打印效果 toggle asks for
// the sheet preview as paper printed through the chosen ICC profile would show it.
import { api } from './api.js';
import { $, busy, confirmAction, downloadUrl, openDialog, toast } from './ui.js';
import { emit } from './state.js';
import { saveImage } from './output.js';

let stored = {}; // printer → paper key → { scale_x, scale_y, measured_x_mm, ... }

function paperSettings() {
    const settings = { paper_size: $('#paper-size').value };
    if (settings.paper_size === '自定义') {
        Object.assign(settings, { paper_width_mm: Number($('#paper-w').value), paper_height_mm: Number($('#paper-h').value) });
    }
    return settings;
}

// The key the service stores the paper under.
function paperKey(settings) {
    if (settings.paper_size !== '自定义') return settings.paper_size;
    return `自定义 ${settings.paper_width_mm}x${settings.paper_height_mm}`;
}

function target() {
    return { printer: $('#printer').value, ...paperSettings(), orientation: $('#calibration-orientation').value };
}

function percent(scale) {
    return `${(scale * 100).toFixed(2)}%`;
}

// Whether any paper of the printer is calibrated.
export function isCalibrated(printer) {
    return Boolean(printer && stored[printer] && Object.keys(stored[printer]).length);
}

// What a print answer's correction means, for the operator.
export function describeCorrection(calibration) {
    if (!calibration) return '';
    return `已按校准缩放 横 ${percent(calibration.scale_x)} × 纵 ${percent(calibration.scale_y)}`;
}

// The preview's extra parameters while the toggle is on and a profile is chosen.
export function proofParameters() {
    const path = $('#icc-profile').value;
    return $('#soft-proof').checked && path ? { proof_icc: path } : null;
}

function showStored() {
    const printer = $('#printer').value;
    const settings = paperSettings();
    $('#calibration-target').textContent = `${printer || '（未选择打印机）'} · ${paperKey(settings)}`;
    const entry = stored[printer]?.[paperKey(settings)];
    $('#calibration-stored').textContent = entry
        ? `已校准：短边 ${percent(entry.scale_x)}，长边 ${percent(entry.scale_y)}（实测 ${entry.measured_x_mm} / ${entry.measured_y_mm} mm，${entry.calibrated_at}）`
        : '此打印机和纸张尚未校准';
}

function setStored(printers) {
    stored = printers ?? {};
    showStored();
    emit('calibration');
}

async function loadCalibrations() {
    try {
        setStored((await api('/api/print/calibration')).printers);
    } catch {
        setStored({});
    }
}

function showRulers(answer) {
    $('#calibration-rulers').textContent = `本纸张的标尺：横向 ${answer.ruler_horizontal_mm} mm，纵向 ${answer.ruler_vertical_mm} mm`;
    $('#calibration-horizontal').placeholder = answer.ruler_horizontal_mm;
    $('#calibration-vertical').placeholder = answer.ruler_vertical_mm;
}

async function printCalibrationSheet(button) {
    await busy(button, async () => {
        const answer = await api('/api/print/calibration', { method: 'POST', json: target() });
        showRulers(answer);
        toast(`校准页已发送到打印机（任务 ${answer.job_id}）`);
    });
}

async function saveCalibrationSheet(button, format) {
    await busy(button, async () => {
        const answer = await api('/api/print/calibration', { method: 'POST', json: { ...target(), format } });
        showRulers(answer);
        if (format === 'png') await saveImage({ url: answer.download_url, downloadUrl: answer.download_url }, { filename: '打印校准页.png' });
        else downloadUrl(answer.download_url, '打印校准页.pdf');
    });
}

async function applyCalibration(button) {
    await busy(button, async () => {
        const body = {
            ...target(),
            measured_horizontal_mm: $('#calibration-horizontal').value === '' ? null : Number($('#calibration-horizontal').value),
            measured_vertical_mm: $('#calibration-vertical').value === '' ? null : Number($('#calibration-vertical').value),
        };
        const answer = await api('/api/print/calibration/apply', { method: 'POST', json: body });
        setStored({ ...stored, [answer.printer]: { ...stored[answer.printer], [answer.paper]: answer.calibration } });
        toast('校准已保存，之后的打印将按此缩放');
    });
}

async function resetCalibration(button) {
    const printer = $('#printer').value;
    if (!(await confirmAction(`重置「${printer}」在此纸张上的校准？`, '重置'))) return;
    await busy(button, async () => {
        await api('/api/print/calibration/reset', { method: 'POST', json: { printer, ...paperSettings() } });
        await loadCalibrations();
        toast('校准已重置');
    });
}

function proofToggled() {
    if ($('#soft-proof').checked && !$('#icc-profile').value) {
        $('#soft-proof').checked = false;
        toast('请先选择 ICC 配置', 'info');
    }
    emit('proof');
}

export function initCalibration() {
    loadCalibrations();
    $('#calibration-open').addEventListener('click', () => {
        showStored();
        openDialog($('#calibration-dialog'));
    });
    $('#calibration-print').addEventListener('click', (event) => printCalibrationSheet(event.currentTarget));
    $('#calibration-save-png').addEventListener('click', (event) => saveCalibrationSheet(event.currentTarget, 'png'));
    $('#calibration-save-pdf').addEventListener('click', (event) => saveCalibrationSheet(event.currentTarget, 'pdf'));
    $('#calibration-apply').addEventListener('click', (event) => applyCalibration(event.currentTarget));
    $('#calibration-reset').addEventListener('click', (event) => resetCalibration(event.currentTarget));
    for (const id of ['printer', 'paper-size', 'paper-w', 'paper-h']) $(`#${id}`).addEventListener('change', showStored);
    $('#soft-proof').addEventListener('change', proofToggled);
    $('#icc-profile').addEventListener('change', () => {
        if ($('#soft-proof').checked) proofToggled();
    });
}
