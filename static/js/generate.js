// Generation: submits the photo with the chosen options and follows every
// running task with its own progress bar until it ends.
import { api } from './api.js';
import { $, busy, confirmAction, el, toast } from './ui.js';
import { emit, state } from './state.js';
import { optionFields, backgroundName } from './options.js';
import { presetChoices } from './presets.js';
import { promptText } from './prompts.js';
import { refusePhoto, showPhotoError } from './photo.js';
import { addResults } from './results.js';

const POLL_MS = 1500;
const FINAL = new Set(['SUCCESS', 'FAILED', 'CANCELLED']);
const STATE_LABELS = {
    PENDING: '排队中', QUEUED: '排队中', PROCESSING: '生成中', FINALIZING: '下载结果', RETRYING: '重试中',
    SUCCESS: '已完成', FAILED: '失败', CANCELLED: '已取消',
};
let taskNumber = 0;
// One submission at a time: set before the first await, so a second click or
// Enter while the photo uploads does nothing.
let submitting = false;
// The photo files of the tasks still running.
const runningPhotos = new Map(); // taskId -> File

function taskView(taskId, title) {
    const cancel = el('button', { type: 'button', class: 'btn btn-small' }, '取消');
    const view = el('li', { class: 'task running', dataset: { taskId, title } },
        el('div', { class: 'task-head' },
            el('span', { class: 'task-title' }, title),
            el('span', { class: 'task-state' }, '排队中'),
            el('span', { class: 'task-percent' }, '0%'),
            cancel),
        el('div', { class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-valuenow': '0', 'aria-label': title },
            el('span')),
        el('div', { class: 'task-detail' }, '已提交，等待云端开始'));
    cancel.addEventListener('click', () => busy(cancel, async () => {
        const answer = await api(`/api/cancel/${encodeURIComponent(taskId)}`, { method: 'POST' });
        toast(answer.message, 'info');
    }));
    return view;
}

function drawStatus(view, status) {
    const percent = Math.max(0, Math.min(100, Math.round(Number(status.percent) || 0)));
    const shown = status.state === 'SUCCESS' ? 100 : percent;
    const stateName = status.state ?? status.status;
    // A cancel stops the task where it was: its record keeps the last progress label.
    const label = stateName === 'CANCELLED' ? STATE_LABELS.CANCELLED : status.status_label || STATE_LABELS[stateName];
    view.querySelector('.task-state').textContent = label || stateName;
    view.querySelector('.task-percent').textContent = `${shown}%`;
    view.querySelector('.bar > span').style.width = `${shown}%`;
    view.querySelector('.bar').setAttribute('aria-valuenow', String(shown));
    const detail = stateName === 'FAILED' || stateName === 'CANCELLED'
        ? status.error || STATE_LABELS[stateName]
        : [status.progress_text, status.current_node ? `节点：${status.current_node}` : ''].filter(Boolean).join(' · ');
    view.querySelector('.task-detail').textContent = detail || STATE_LABELS[stateName] || '';
    view.querySelector('.task-detail').title = detail;
    if (FINAL.has(stateName)) {
        view.classList.remove('running');
        view.classList.add(stateName.toLowerCase());
        const dismiss = el('button', { type: 'button', class: 'btn btn-small btn-icon', 'aria-label': `移除${view.dataset.title}` }, '✕');
        dismiss.addEventListener('click', () => view.remove());
        view.querySelector('.task-head .btn').replaceWith(dismiss);
    }
}

async function follow(taskId, view, title, name) {
    try {
        await followUntilEnd(taskId, view, title, name);
    } finally {
        runningPhotos.delete(taskId);
        // The cloud has charged (or refunded) the task: the balance changed.
        emit('task-ended', taskId);
    }
}

async function followUntilEnd(taskId, view, title, name) {
    for (;;) {
        let status;
        try {
            status = await api(`/api/status/${encodeURIComponent(taskId)}`);
        } catch (error) {
            drawStatus(view, { state: 'FAILED', error: error.message });
            return;
        }
        drawStatus(view, status);
        if (status.state === 'SUCCESS') {
            const results = (status.results ?? []).filter((result) => result.url);
            addResults(results.map((result, index) => ({
                ...result, taskId, label: `${name} · ${title} · 第 ${index + 1} 张`,
            })));
            toast(`${title}生成完成`);
            setTimeout(() => view.remove(), 8000);
            return;
        }
        if (FINAL.has(status.state)) {
            if (status.state === 'FAILED') toast(`${title}失败：${status.error || '请重试'}`, 'error');
            return;
        }
        await new Promise((resolve) => setTimeout(resolve, POLL_MS));
    }
}

export async function generate() {
    const button = $('#generate');
    if (!state.photo) {
        showPhotoError('请先载入一张照片');
        $('#dropzone').focus();
        return;
    }
    if (submitting) return;
    submitting = true;
    try {
        if ([...runningPhotos.values()].includes(state.photo.file)
            && !(await confirmAction('这张照片已有任务在生成，确定再生成一次吗？（会再次计费）', '再生成一次'))) return;
        await submit(button);
    } finally {
        submitting = false;
    }
}

async function submit(button) {
    const photo = state.photo;
    if (!photo) return;
    await busy(button, async () => {
        const form = new FormData();
        form.append('file', photo.file, photo.file.name || 'photo.png');
        const fields = { ...optionFields(), ...presetChoices(), extra: promptText() };
        for (const [name, value] of Object.entries(fields)) form.append(name, value);
        let answer;
        try {
            answer = await api('/api/submit', { method: 'POST', form });
        } catch (error) {
            if (error.status === 400 && /^(请上传照片|仅支持|图片)/.test(error.message)) {
                if (state.photo === photo) refusePhoto(error.message);
                return;
            }
            throw error;
        }
        showPhotoError('');
        taskNumber += 1;
        const title = `任务 ${taskNumber}（${backgroundName()}底）`;
        const view = taskView(answer.taskId, `${photo.name} · ${title}`);
        $('#tasks').prepend(view);
        runningPhotos.set(answer.taskId, photo.file);
        follow(answer.taskId, view, title, photo.name);
        toast('已提交，正在生成', 'info');
    });
}

export function initGenerate() {
    $('#generate').addEventListener('click', generate);
}
