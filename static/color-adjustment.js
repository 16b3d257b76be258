// The colour editor: one editing session of the local service, shown in the
// editor window or a browser tab. Every change of the controls becomes the
// edit-state document; previews are throttled: at most one request in flight,
// the newest state goes as soon as the previous answer is in (so the image
// follows a slider while it moves), and an answer older than the one already
// shown is dropped.
import { api } from './js/api.js';
import { nameOf } from './js/names.js';
import { $, el } from './js/ui.js';

const CLOSE_AFTER_APPLY_MS = 1200;
const MAX_STROKES = 256;
const MAX_STROKE_POINTS = 2048;
const MAX_CURVE_POINTS = 64;
const MAX_HISTORY = 200;
const MIN_POINT_STEP_PX = 2;  // a stroke takes a new point after this much movement on screen

const BASIC = [
    ['exposure', '曝光', -2, 2], ['contrast', '对比度', -1, 1], ['highlights', '高光', -1, 1],
    ['shadows', '阴影', -1, 1], ['whites', '白色色阶', -1, 1], ['blacks', '黑色色阶', -1, 1],
    ['temperature', '色温', -1, 1], ['tint', '色调', -1, 1], ['vibrance', '自然饱和度', -1, 1],
    ['saturation', '饱和度', -1, 1],
];
const BANDS = [
    ['red', '红色', '#e03131'], ['orange', '橙色', '#f08c00'], ['yellow', '黄色', '#f2c80f'],
    ['green', '绿色', '#2f9e44'], ['aqua', '浅绿色', '#20c9a6'], ['cyan', '青色', '#15aabf'],
    ['blue', '蓝色', '#1c5fd1'], ['purple', '紫色', '#7048e8'], ['magenta', '洋红色', '#c2255c'],
];
const HSL_FIELDS = [['hue', '色相'], ['saturation', '饱和度'], ['lightness', '明亮度']];
const RGB_CHANNELS = [['r', '红色通道 R'], ['g', '绿色通道 G'], ['b', '蓝色通道 B']];
const RGB_NAMES = { r: 'r', red: 'r', g: 'g', green: 'g', b: 'b', blue: 'b' };
const TOOLS = [
    { id: 'heal', label: '修复' }, { id: 'clone', label: '仿制' }, { id: 'erase', label: '擦除' },
    { id: 'paint', label: '上色' }, { id: 'smooth', label: '磨皮' }, { id: 'balance', label: '局部平衡' },
    { id: 'neck-paint', label: '颈部涂抹', neck: 'paint' }, { id: 'neck-erase', label: '颈部擦除', neck: 'erase' },
];

const sessionId = new URLSearchParams(location.search).get('sessionId') || '';
const sessionPath = `/api/color-adjustment/session/${encodeURIComponent(sessionId)}`;

// ---------- the edit state ----------

function defaultModel() {
    return {
        global: Object.fromEntries(BASIC.map(([key]) => [key, 0])),
        hsl: Object.fromEntries(BANDS.map(([band]) => [band, { hue: 0, saturation: 0, lightness: 0 }])),
        rgb: { r: 0, g: 0, b: 0 },
        curve: [[0, 0], [1, 1]],
        balance: { enabled: false, sensitivity: 0.5, strength: 0.35, scope: 'face' },
        strokes: [],
        neckMask: [],
    };
}

let model = defaultModel();
let sourceUrl = new URLSearchParams(location.search).get('sourceUrl') || '';  // the edited result's address

function isIdentityCurve(points) {
    return points.length === 2 && points[0][0] === 0 && points[0][1] === 0 && points[1][0] === 1 && points[1][1] === 1;
}

// The document the service parses; zero bands and an untouched curve are left
// out, since any list entry counts as an adjustment.
function editState(from = model) {
    const hsl = BANDS.map(([band]) => ({ channel: band, ...from.hsl[band] }))
        .filter((entry) => entry.hue || entry.saturation || entry.lightness);
    const rgb = RGB_CHANNELS.map(([channel]) => ({ channel, value: from.rgb[channel] })).filter((entry) => entry.value);
    return {
        globalAdjustments: {
            ...from.global, hsl, rgb, curve: isIdentityCurve(from.curve) ? [] : from.curve.map(([x, y]) => [x, y]),
        },
        balanceSettings: { ...from.balance },
        strokes: from.strokes,
        neckMask: from.neckMask,
    };
}

const isNumber = (value) => typeof value === 'number' && Number.isFinite(value);

function readHsl(hsl, into) {
    const entries = Array.isArray(hsl) ? hsl
        : hsl && typeof hsl === 'object' ? Object.entries(hsl).map(([channel, value]) => ({ ...value, channel })) : [];
    for (const entry of entries) {
        const item = Array.isArray(entry)
            ? { channel: entry[0], hue: entry[1], saturation: entry[2], lightness: entry[3] } : entry;
        const band = into[String(item?.channel).toLowerCase()];
        if (!band) continue;
        for (const [field] of HSL_FIELDS) if (isNumber(item[field])) band[field] += item[field];
    }
}

function readRgb(rgb, into) {
    const entries = Array.isArray(rgb) ? rgb : rgb && typeof rgb === 'object' ? Object.entries(rgb) : [];
    for (const entry of entries) {
        const [channel, amount] = Array.isArray(entry) ? entry : [entry?.channel, entry?.value ?? entry?.amount];
        const key = RGB_NAMES[String(channel).toLowerCase()];
        if (key && isNumber(amount)) into[key] += amount;
    }
}

function readCurve(curve) {
    const points = (Array.isArray(curve) ? curve : curve?.points || [])
        .map((point) => (Array.isArray(point) ? point : [point?.x, point?.y]))
        .filter(([x, y]) => isNumber(x) && isNumber(y))
        .sort((a, b) => a[0] - b[0]);
    return points.length >= 2 ? points : [[0, 0], [1, 1]];
}

// The stored document back into the controls; parts in a form the page does
// not write are read as far as they make sense.
function modelFrom(document) {
    const next = defaultModel();
    const global = document?.globalAdjustments || {};
    for (const [key] of BASIC) if (isNumber(global[key])) next.global[key] = global[key];
    readHsl(global.hsl, next.hsl);
    readRgb(global.rgb, next.rgb);
    next.curve = readCurve(global.curve);
    Object.assign(next.balance, document?.balanceSettings || {});
    if (Array.isArray(document?.strokes)) next.strokes = document.strokes;
    if (Array.isArray(document?.neckMask)) next.neckMask = document.neckMask;
    return next;
}

// ---------- local undo and redo ----------

const history = { states: [], index: -1 };

function resetHistory() {
    history.states = [JSON.stringify(model)];
    history.index = 0;
    showHistory();
}

function commit() {
    const snapshot = JSON.stringify(model);
    if (snapshot === history.states[history.index]) return;
    history.states = history.states.slice(0, history.index + 1);
    history.states.push(snapshot);
    if (history.states.length > MAX_HISTORY) history.states.shift();
    history.index = history.states.length - 1;
    showHistory();
}

function travel(step) {
    const target = history.index + step;
    if (target < 0 || target >= history.states.length) return;
    history.index = target;
    model = JSON.parse(history.states[target]);
    refreshControls();
    showHistory();
    schedulePreview();
}

function showHistory() {
    $('#undo').disabled = ended || history.index <= 0;
    $('#redo').disabled = ended || history.index >= history.states.length - 1;
}

// ---------- messages ----------

let ended = false;  // applied, cancelled or gone: nothing more is sent

function showMessage(text, kind = 'error') {
    const box = $('#message');
    box.textContent = text;
    box.className = `editor-message editor-message-${kind}`;
    box.hidden = false;
}

function clearMessage() {
    $('#message').hidden = true;
}

function endEditing(text, kind) {
    ended = true;
    clearTimeout(preview.timer);
    document.body.classList.add('ended');
    for (const control of document.querySelectorAll('.editor-main :is(button, input, select), .editor-actions button'))
        control.disabled = true;
    if (text) showMessage(text, kind);
}

function failed(error) {
    if (error?.status === 404) endEditing(error.message);
    else showMessage(error?.message || String(error));
}

// ---------- sliders ----------

const refreshers = [];

function refreshControls() {
    for (const refresh of refreshers) refresh();
    drawCurve();
    showStrokeCount();
}

const formatValue = (value, step) => (step >= 1 ? String(Math.round(value)) : value.toFixed(2));

// A slider with its number field; get/set read and write the model. Moving
// previews at once, letting go (or a typed value) is one step of the history.
// Double-clicking the slider puts back its initial value.
function slider(container, {
    label, min, max, step = 0.01, get, set, initial = 0, onChange = schedulePreview, onCommit = commitAndPreview,
}) {
    const id = `slider-${container.id}-${container.childElementCount}`;
    const range = el('input', { type: 'range', id, min, max, step });
    const number = el('input', { type: 'number', min, max, step, 'aria-label': `${label}数值` });
    const show = () => {
        range.value = get();
        number.value = formatValue(Number(get()), step);
    };
    range.addEventListener('input', () => {
        set(Number(range.value));
        number.value = formatValue(Number(range.value), step);
        onChange();
    });
    range.addEventListener('change', () => onCommit());
    range.addEventListener('dblclick', () => {
        set(initial);
        show();
        onCommit();
    });
    number.addEventListener('change', () => {
        const value = Number(number.value);
        set(Number.isFinite(value) ? Math.min(max, Math.max(min, value)) : initial);
        show();
        onCommit();
    });
    refreshers.push(show);
    container.append(el('div', { class: 'slider' }, el('label', { for: id }, label), range, number));
    show();
}

function commitAndPreview() {
    commit();
    schedulePreview();
}

function buildSliders() {
    for (const [key, label, min, max] of BASIC) {
        slider($('#basic-sliders'), {
            label, min, max, get: () => model.global[key], set: (value) => { model.global[key] = value; },
        });
    }
    for (const [field, label] of HSL_FIELDS) {
        slider($('#hsl-sliders'), {
            label, min: -1, max: 1,
            get: () => model.hsl[currentBand][field],
            set: (value) => {
                model.hsl[currentBand][field] = value;
                markBands();
            },
        });
    }
    for (const [channel, label] of RGB_CHANNELS) {
        slider($('#rgb-sliders'), {
            label, min: -1, max: 1, get: () => model.rgb[channel], set: (value) => { model.rgb[channel] = value; },
        });
    }
    slider($('#balance-sliders'), {
        label: '灵敏度', min: 0, max: 1, initial: 0.5,
        get: () => model.balance.sensitivity, set: (value) => { model.balance.sensitivity = value; },
    });
    slider($('#balance-sliders'), {
        label: '强度', min: 0, max: 1, initial: 0.35,
        get: () => model.balance.strength, set: (value) => { model.balance.strength = value; },
    });
}

// ---------- HSL bands ----------

let currentBand = 'red';

function buildBands() {
    for (const [band, label, colour] of BANDS) {
        const button = el('button', {
            type: 'button', class: 'band', role: 'radio', title: label, 'aria-label': label, dataset: { band },
            style: `--band:${colour}`,
            onclick: () => {
                currentBand = band;
                refreshControls();
            },
        });
        $('#hsl-bands').append(button);
    }
    refreshers.push(markBands);
}

function markBands() {
    for (const button of document.querySelectorAll('.band')) {
        const values = model.hsl[button.dataset.band];
        button.setAttribute('aria-checked', String(button.dataset.band === currentBand));
        button.classList.toggle('changed', Boolean(values.hue || values.saturation || values.lightness));
    }
}

// ---------- balance ----------

function bindBalance() {
    const enabled = $('#balance-enabled');
    const scope = $('#balance-scope');
    enabled.addEventListener('change', () => {
        model.balance.enabled = enabled.checked;
        commitAndPreview();
    });
    scope.addEventListener('change', () => {
        model.balance.scope = scope.value;
        commitAndPreview();
    });
    refreshers.push(() => {
        enabled.checked = model.balance.enabled === true;
        scope.value = model.balance.scope === 'face_neck' ? 'face_neck' : 'face';
    });
}

// ---------- tone curve ----------

const curveCanvas = () => $('#curve');
let dragIndex = -1;

// The curve is drawn inside a margin, so the end points show whole.
const CURVE_MARGIN = 7;

function curveSpace(event) {
    const canvas = curveCanvas();
    const box = canvas.getBoundingClientRect();
    const margin = (CURVE_MARGIN * box.width) / canvas.width;
    const clamp = (value) => Math.min(1, Math.max(0, value));
    return [clamp((event.clientX - box.left - margin) / (box.width - 2 * margin)),
        clamp(1 - (event.clientY - box.top - margin) / (box.height - 2 * margin))];
}

function nearestCurvePoint([x, y]) {
    const box = curveCanvas().getBoundingClientRect();
    let found = -1;
    let best = 10;  // pixels
    model.curve.forEach(([px, py], index) => {
        const distance = Math.hypot((px - x) * box.width, (py - y) * box.height);
        if (distance < best) {
            best = distance;
            found = index;
        }
    });
    return found;
}

function drawCurve() {
    const canvas = curveCanvas();
    const context = canvas.getContext('2d');
    const width = canvas.width - 2 * CURVE_MARGIN;
    const height = canvas.height - 2 * CURVE_MARGIN;
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.translate(CURVE_MARGIN, CURVE_MARGIN);
    context.strokeStyle = '#e2e6ec';
    for (let i = 1; i < 4; i += 1) {
        context.beginPath();
        context.moveTo((i * width) / 4, 0);
        context.lineTo((i * width) / 4, height);
        context.moveTo(0, (i * height) / 4);
        context.lineTo(width, (i * height) / 4);
        context.stroke();
    }
    context.strokeStyle = '#c3cad4';
    context.beginPath();
    context.moveTo(0, height);
    context.lineTo(width, 0);
    context.stroke();
    // The curve as rendered: it never falls.
    let top = 0;
    context.strokeStyle = '#1f5fbf';
    context.lineWidth = 2;
    context.beginPath();
    model.curve.forEach(([x, y], index) => {
        top = Math.max(top, y);
        const point = [x * width, (1 - top) * height];
        if (index === 0) context.moveTo(0, point[1]);
        context.lineTo(...point);
    });
    context.lineTo(width, (1 - top) * height);
    context.stroke();
    context.lineWidth = 1;
    context.fillStyle = '#1f5fbf';
    for (const [x, y] of model.curve) {
        context.beginPath();
        context.arc(x * width, (1 - y) * height, 5, 0, 2 * Math.PI);
        context.fill();
    }
}

// Points keep their order: one is moved only between its neighbours, the
// ends only up and down.
function moveCurvePoint(index, [x, y]) {
    const points = model.curve;
    const last = points.length - 1;
    const low = index === 0 ? 0 : points[index - 1][0];
    const high = index === last ? 1 : points[index + 1][0];
    const fixedX = index === 0 || index === last ? points[index][0] : Math.min(high, Math.max(low, x));
    points[index] = [Number(fixedX.toFixed(4)), Number(y.toFixed(4))];
}

function bindCurve() {
    const canvas = curveCanvas();
    canvas.addEventListener('pointerdown', (event) => {
        if (event.button !== 0 || ended) return;
        dragIndex = nearestCurvePoint(curveSpace(event));
        if (dragIndex >= 0) canvas.setPointerCapture(event.pointerId);
    });
    canvas.addEventListener('pointermove', (event) => {
        if (dragIndex < 0) return;
        moveCurvePoint(dragIndex, curveSpace(event));
        drawCurve();
        schedulePreview();
    });
    canvas.addEventListener('pointerup', () => {
        if (dragIndex < 0) return;
        dragIndex = -1;
        commitAndPreview();
    });
    canvas.addEventListener('dblclick', (event) => {
        const [x, y] = curveSpace(event);
        if (ended || model.curve.length >= MAX_CURVE_POINTS || nearestCurvePoint([x, y]) >= 0) return;
        if (x <= model.curve[0][0] || x >= model.curve[model.curve.length - 1][0]) return;
        model.curve.push([Number(x.toFixed(4)), Number(y.toFixed(4))]);
        model.curve.sort((a, b) => a[0] - b[0]);
        drawCurve();
        commitAndPreview();
    });
    canvas.addEventListener('contextmenu', (event) => {
        event.preventDefault();
        const index = nearestCurvePoint(curveSpace(event));
        if (ended || index <= 0 || index >= model.curve.length - 1) return;
        model.curve.splice(index, 1);
        drawCurve();
        commitAndPreview();
    });
    $('#curve-reset').addEventListener('click', () => {
        model.curve = [[0, 0], [1, 1]];
        drawCurve();
        commitAndPreview();
    });
}

// ---------- the stage ----------

const source = { width: 0, height: 0 };

// The frame takes the photo's proportions, as large as the stage allows.
function layoutStage() {
    if (!source.width) return;
    const stage = $('#stage');
    const scale = Math.min(stage.clientWidth / source.width, stage.clientHeight / source.height);
    const frame = $('#stage-frame');
    frame.style.width = `${Math.max(1, Math.floor(source.width * scale))}px`;
    frame.style.height = `${Math.max(1, Math.floor(source.height * scale))}px`;
    const canvas = $('#brush-layer');
    canvas.width = Math.round(frame.clientWidth * devicePixelRatio);
    canvas.height = Math.round(frame.clientHeight * devicePixelRatio);
    drawBrushLayer();
}

// The preview bounds: the frame on this screen, within what the service renders.
function previewSize() {
    const frame = $('#stage-frame');
    const bound = (value) => Math.min(2400, Math.max(16, Math.round(value * devicePixelRatio)));
    return [bound(frame.clientWidth || 1600), bound(frame.clientHeight || 1600)];
}

function bindCompare() {
    const button = $('#compare');
    const original = $('#original');
    const show = (on) => {
        original.hidden = !on;
        button.classList.toggle('active', on);
    };
    button.addEventListener('pointerdown', () => show(true));
    for (const name of ['pointerup', 'pointerleave', 'pointercancel', 'blur']) button.addEventListener(name, () => show(false));
    button.addEventListener('keydown', (event) => { if (event.key === ' ') show(true); });
    button.addEventListener('keyup', (event) => { if (event.key === ' ') show(false); });
}

// ---------- previews ----------

const preview = { timer: null, inFlight: false, dirty: false, sent: 0, shown: 0 };

// Marks the state changed; the request goes on the next task, so the input
// events of one frame share it, and at once when none is in flight.
function schedulePreview() {
    if (ended) return;
    preview.dirty = true;
    if (preview.inFlight || preview.timer !== null) return;
    preview.timer = setTimeout(() => {
        preview.timer = null;
        sendPreview();
    }, 0);
}

async function sendPreview() {
    if (preview.inFlight || !preview.dirty || ended) return;
    preview.dirty = false;
    preview.inFlight = true;
    const number = ++preview.sent;
    $('#preview-busy').hidden = false;
    try {
        const answer = await api(`${sessionPath}/preview`, {
            method: 'POST', json: { editState: editState(), previewSize: previewSize() },
        });
        if (number > preview.shown && !ended) await showPreview(answer, number);
    } catch (error) {
        if (!ended) failed(error);
    } finally {
        preview.inFlight = false;
        if (preview.dirty) sendPreview();
        else $('#preview-busy').hidden = true;
    }
}

async function showPreview(answer, number) {
    const image = new Image();
    image.src = answer.previewDataUrl;
    await image.decode();
    if (number <= preview.shown || ended) return;
    preview.shown = number;
    $('#preview').src = image.src;
    clearMessage();
    if (answer.analysis) showAnalysis(answer.analysis);
    if (answer.metrics) showMetrics(answer.metrics);
}

// ---------- analysis ----------

function showAnalysis(summary) {
    const text = summary.status === 'ready'
        ? `已检测到人脸：${summary.landmarks_count} 个关键点，置信度 ${Number(summary.confidence).toFixed(2)}`
        : `人脸分析不可用：${summary.message || '未知原因'}`;
    $('#analysis-status').textContent = text;
    $('#analysis-status').classList.toggle('warn', summary.status !== 'ready');
}

let recommended = null;

function showMetrics(metrics) {
    const ready = metrics.status === 'ready';
    $('#metrics').hidden = !ready;
    $('#use-recommended').hidden = !ready;
    if (!ready) {
        $('#analysis-status').textContent += `；${metrics.message}`;
        return;
    }
    $('#metric-left').textContent = metrics.left_luminance.toFixed(1);
    $('#metric-right').textContent = metrics.right_luminance.toFixed(1);
    $('#metric-delta').textContent = metrics.delta_luminance.toFixed(1);
    $('#metric-threshold').textContent = metrics.trigger_threshold.toFixed(1);
    $('#metric-recommended').textContent = metrics.recommended_strength.toFixed(2);
    recommended = metrics.recommended_strength;
}

async function analyze() {
    const button = $('#analyze');
    button.disabled = true;
    button.textContent = '分析中…';
    try {
        const answer = await api(`${sessionPath}/analyze`, {
            method: 'POST', json: { sensitivity: model.balance.sensitivity },
        });
        clearMessage();
        showAnalysis(answer.analysis);
        showMetrics(answer.metrics);
        showCapabilities(answer.capabilities);
        const overlay = $('#mask-overlay');
        overlay.src = answer.maskPreviewDataUrl || '';
        $('#show-mask').disabled = !answer.maskPreviewDataUrl;
        $('#show-mask').checked = Boolean(answer.maskPreviewDataUrl);
        overlay.hidden = !answer.maskPreviewDataUrl;
        // Previews from now on carry the analysis and its balance.
        schedulePreview();
    } catch (error) {
        failed(error);
    } finally {
        button.textContent = '分析';
        button.disabled = ended;
    }
}

function bindAnalysis() {
    $('#analyze').addEventListener('click', analyze);
    $('#show-mask').addEventListener('change', (event) => { $('#mask-overlay').hidden = !event.target.checked; });
    $('#use-recommended').addEventListener('click', () => {
        if (recommended === null) return;
        model.balance.enabled = true;
        model.balance.strength = Number(recommended.toFixed(2));
        refreshControls();
        commitAndPreview();
    });
}

// ---------- brushes ----------

const brush = { tool: null, size: 40, feather: 0.5, strength: 0.6, texturePreserve: 0.7, cloneSource: null };
let capabilities = {};
let live = null;  // the stroke being drawn: { points, screen }
let cursor = null;

function showCapabilities(found) {
    capabilities = found || {};
    const manual = capabilities.manualRetouch === true;
    // A plug-in passed over after it ended the program says so, whether or not another one loaded.
    const reason = capabilities.pluginDisabledReason;
    $('#brush-unavailable').textContent = reason || '未安装手动修复模块，画笔不可用。';
    $('#brush-unavailable').hidden = manual && !reason;
    $('#brush-controls').hidden = !manual;
    for (const button of document.querySelectorAll('.tool'))
        button.hidden = !manual || (button.dataset.neck && capabilities.neckMask !== true);
    $('#balance-scope option[value=face_neck]').disabled = capabilities.neckMask !== true;
    if (!manual) chooseTool(null);
}

function chooseTool(tool) {
    brush.tool = tool;
    for (const button of document.querySelectorAll('.tool'))
        button.setAttribute('aria-checked', String(button.dataset.tool === tool));
    $('#brush-color-field').hidden = tool !== 'paint';
    $('#stage').classList.toggle('painting', Boolean(tool));
    const hints = {
        clone: brush.cloneSource ? '在照片上涂抹仿制；按住 Alt 点击重新设置源点' : '按住 Alt 点击照片设置仿制源点',
        'neck-paint': '涂抹颈部区域，用于“脸部和颈部”平衡', 'neck-erase': '擦除颈部区域',
    };
    $('#stage-hint').textContent = tool ? hints[tool] || '在照片上涂抹；[ 和 ] 调整画笔大小' : '';
    drawBrushLayer();
}

function buildTools() {
    for (const tool of TOOLS) {
        $('#tools').append(el('button', {
            type: 'button', class: 'tool btn btn-small', role: 'radio', 'aria-checked': 'false',
            dataset: { tool: tool.id, ...(tool.neck ? { neck: tool.neck } : {}) },
            onclick: () => chooseTool(brush.tool === tool.id ? null : tool.id),
        }, tool.label));
    }
    const brushSliders = [
        ['size', '大小（像素）', 1, 512, 1], ['feather', '羽化', 0, 1, 0.01], ['strength', '强度', 0, 1, 0.01],
        ['texturePreserve', '纹理保留', 0, 1, 0.01],
    ];
    for (const [key, label, min, max, step] of brushSliders) {
        slider($('#brush-sliders'), {
            label, min, max, step, initial: brush[key], onChange: drawBrushLayer, onCommit: drawBrushLayer,
            get: () => brush[key], set: (value) => { brush[key] = value; },
        });
    }
    $('#clear-strokes').addEventListener('click', () => {
        model.strokes = [];
        model.neckMask = [];
        showStrokeCount();
        commitAndPreview();
    });
}

function showStrokeCount() {
    $('#stroke-count').textContent = `笔画 ${model.strokes.length} / ${MAX_STROKES}` +
        (capabilities.neckMask ? `，颈部 ${model.neckMask.length} / ${MAX_STROKES}` : '');
}

function stagePoint(event) {
    const box = $('#brush-layer').getBoundingClientRect();
    const clamp = (value) => Math.min(1, Math.max(0, value));
    return {
        point: [clamp((event.clientX - box.left) / box.width), clamp((event.clientY - box.top) / box.height)],
        screen: [event.clientX - box.left, event.clientY - box.top],
    };
}

// The brush diameter on screen: its size is in pixels of the full photo.
function screenDiameter() {
    return (brush.size * $('#brush-layer').getBoundingClientRect().width) / (source.width || 1);
}

function drawBrushLayer() {
    const canvas = $('#brush-layer');
    const context = canvas.getContext('2d');
    context.setTransform(1, 0, 0, 1, 0, 0);
    context.clearRect(0, 0, canvas.width, canvas.height);
    context.scale(devicePixelRatio, devicePixelRatio);
    const box = { width: canvas.width / devicePixelRatio, height: canvas.height / devicePixelRatio };
    if (live) {
        context.strokeStyle = live.colour;
        context.globalAlpha = 0.45;
        context.lineWidth = Math.max(1, screenDiameter());
        context.lineCap = 'round';
        context.lineJoin = 'round';
        context.beginPath();
        live.points.forEach(([x, y], index) => context[index ? 'lineTo' : 'moveTo'](x * box.width, y * box.height));
        if (live.points.length === 1) context.lineTo(live.points[0][0] * box.width + 0.01, live.points[0][1] * box.height);
        context.stroke();
        context.globalAlpha = 1;
    }
    if (brush.tool === 'clone' && brush.cloneSource) {
        const [x, y] = brush.cloneSource;
        context.strokeStyle = '#ffffff';
        context.lineWidth = 2;
        context.beginPath();
        context.moveTo(x * box.width - 8, y * box.height);
        context.lineTo(x * box.width + 8, y * box.height);
        context.moveTo(x * box.width, y * box.height - 8);
        context.lineTo(x * box.width, y * box.height + 8);
        context.stroke();
    }
    if (brush.tool && cursor) {
        context.strokeStyle = 'rgba(255, 255, 255, .9)';
        context.lineWidth = 1;
        context.beginPath();
        context.arc(cursor[0], cursor[1], Math.max(1, screenDiameter() / 2), 0, 2 * Math.PI);
        context.stroke();
    }
}

function strokeList(tool) {
    return TOOLS.find((item) => item.id === tool)?.neck ? model.neckMask : model.strokes;
}

function startStroke(event) {
    if (!brush.tool || ended || event.button !== 0) return;
    const { point, screen } = stagePoint(event);
    if (brush.tool === 'clone' && event.altKey) {
        brush.cloneSource = point;
        chooseTool('clone');
        return;
    }
    if (brush.tool === 'clone' && !brush.cloneSource) {
        showMessage('请先按住 Alt 点击照片，设置仿制源点', 'info');
        return;
    }
    if (strokeList(brush.tool).length >= MAX_STROKES) {
        showMessage(`笔画已达上限（${MAX_STROKES} 笔），请先清除部分笔画`, 'info');
        return;
    }
    const colour = brush.tool === 'paint' ? $('#brush-color').value : brush.tool.startsWith('neck') ? '#ff9f1a' : '#5aa2ff';
    live = { points: [point], last: screen, colour };
    $('#brush-layer').setPointerCapture(event.pointerId);
    drawBrushLayer();
}

function extendStroke(event) {
    const { point, screen } = stagePoint(event);
    cursor = screen;
    if (live && live.points.length < MAX_STROKE_POINTS &&
        Math.hypot(screen[0] - live.last[0], screen[1] - live.last[1]) >= MIN_POINT_STEP_PX) {
        live.points.push(point);
        live.last = screen;
    }
    drawBrushLayer();
}

const round4 = (value) => Number(value.toFixed(4));

function finishStroke() {
    if (!live) return;
    const tool = TOOLS.find((item) => item.id === brush.tool);
    const stroke = {
        tool: tool.neck || tool.id,
        points: live.points.map(([x, y]) => [round4(x), round4(y)]),
        size: Math.max(1, Math.round(brush.size)),
        feather: brush.feather,
        strength: brush.strength,
        texturePreserve: brush.texturePreserve,
        scope: tool.neck ? 'free' : $('#brush-scope').value,
    };
    if (tool.id === 'paint') stroke.color = $('#brush-color').value;
    if (tool.id === 'clone') stroke.sourcePoint = brush.cloneSource.map(round4);
    live = null;
    strokeList(tool.id).push(stroke);
    drawBrushLayer();
    showStrokeCount();
    commitAndPreview();
}

function bindBrushes() {
    const canvas = $('#brush-layer');
    canvas.addEventListener('pointerdown', startStroke);
    canvas.addEventListener('pointermove', extendStroke);
    canvas.addEventListener('pointerup', finishStroke);
    canvas.addEventListener('pointercancel', () => {
        live = null;
        drawBrushLayer();
    });
    canvas.addEventListener('pointerleave', () => {
        cursor = null;
        drawBrushLayer();
    });
}

// ---------- apply and cancel ----------

async function closeWindow() {
    if (window.fotaro?.close_editor) await window.fotaro.close_editor();
    else window.close();
}

async function apply() {
    const button = $('#apply');
    button.disabled = true;
    try {
        const answer = await api(`${sessionPath}/apply`, { method: 'POST', json: { editState: editState() } });
        endEditing('调色结果已保存为新图片', 'success');
        const name = decodeURIComponent(answer.resultUrl.split('/').pop());
        $('#result-image').src = answer.resultUrl;
        $('#result-name').textContent = name;
        $('#result-download').href = answer.downloadUrl;
        $('#result-download').setAttribute('download', name);
        $('#result-dialog').showModal();
        new BroadcastChannel('fotaro-editor').postMessage({ ...answer, sourceUrl, type: 'applied' });
        if (window.fotaro?.close_editor) setTimeout(closeWindow, CLOSE_AFTER_APPLY_MS);
    } catch (error) {
        failed(error);
        button.disabled = ended;
    }
}

async function cancel() {
    $('#cancel').disabled = true;
    try {
        await api(sessionPath, { method: 'DELETE' });
        endEditing('已取消调色，可以关闭此页面', 'info');
        await closeWindow();
    } catch (error) {
        failed(error);
        $('#cancel').disabled = ended;
    }
}

function resetAll() {
    const strokes = { strokes: model.strokes, neckMask: model.neckMask };
    model = { ...defaultModel(), ...strokes };
    refreshControls();
    commitAndPreview();
}

function bindKeys() {
    document.addEventListener('keydown', (event) => {
        if (ended) return;
        const key = event.key.toLowerCase();
        const inField = event.target.closest?.('input[type=number], input[type=text], select');
        if ((event.ctrlKey || event.metaKey) && !inField && (key === 'z' || key === 'y')) {
            event.preventDefault();
            travel(key === 'y' || event.shiftKey ? 1 : -1);
        } else if (brush.tool && !inField && (key === '[' || key === ']')) {
            brush.size = Math.min(512, Math.max(1, Math.round(brush.size * (key === ']' ? 1.2 : 1 / 1.2))));
            refreshControls();
            drawBrushLayer();
        }
    });
}

// ---------- start ----------

async function loadSource(url) {
    const image = $('#original');
    image.src = url;
    await image.decode();
    source.width = image.naturalWidth;
    source.height = image.naturalHeight;
    $('#source-size').textContent = `${source.width} × ${source.height}`;
    $('#preview').src = url;
    layoutStage();
}

async function start() {
    buildSliders();
    buildBands();
    buildTools();
    bindBalance();
    bindCurve();
    bindCompare();
    bindAnalysis();
    bindBrushes();
    bindKeys();
    $('#undo').addEventListener('click', () => travel(-1));
    $('#redo').addEventListener('click', () => travel(1));
    $('#reset').addEventListener('click', resetAll);
    $('#apply').addEventListener('click', apply);
    $('#cancel').addEventListener('click', cancel);
    $('#result-close').addEventListener('click', () => {
        $('#result-dialog').close();
        closeWindow();
    });
    new ResizeObserver(layoutStage).observe($('#stage'));
    refreshControls();
    if (!sessionId) {
        endEditing('缺少调色会话，请从主界面重新打开调色');
        return;
    }
    try {
        const session = await api(sessionPath);
        sourceUrl = session.sourceUrl;
        $('#result-id').textContent = nameOf(session.sourceUrl || session.resultId);
        showCapabilities(session.capabilities);
        model = modelFrom(session.editState);
        refreshControls();
        resetHistory();
        if (session.analysis) showAnalysis(session.analysis);
        await loadSource(session.sourceUrl);
        // A stored state other than the defaults is shown at once.
        if (JSON.stringify(editState()) !== JSON.stringify(editState(defaultModel()))) schedulePreview();
        document.body.dataset.ready = 'true';
    } catch (error) {
        failed(error);
    }
}

start();
