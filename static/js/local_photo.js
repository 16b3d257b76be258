// 本地换底: the ID photo made on this machine (no cloud, no coins) from the
// loaded photo with the chosen background and document; it shows as a task
// whose striped bar runs while the service works (one request, about a second),
// and the photo joins the results.
import { api } from './api.js';
import { $, busy, el, toast } from './ui.js';
import { state } from './state.js';
import { optionFields, backgroundName } from './options.js';
import { showPhotoError } from './photo.js';
import { addResults } from './results.js';

const STEPS_TEXT = '检查人脸 · 人像分割 · 更换背景 · 按证件裁剪';

function stepView(title) {
    return el('li', { class: 'task running', dataset: { title } },
        el('div', { class: 'task-head' },
            el('span', { class: 'task-title' }, title),
            el('span', { class: 'task-state' }, '处理中'),
            el('span', { class: 'task-percent' }, '')),
        // No percentage is known until the answer: the bar is full and striped while it runs.
        el('div', { class: 'bar', role: 'progressbar', 'aria-valuemin': '0', 'aria-valuemax': '100', 'aria-label': title },
            el('span', { style: 'width: 100%' })),
        el('div', { class: 'task-detail' }, STEPS_TEXT));
}

function drawDone(view) {
    view.querySelector('.task-percent').textContent = '100%';
    view.querySelector('.bar').setAttribute('aria-valuenow', '100');
}

function finish(view, stateClass, text) {
    view.classList.remove('running');
    view.classList.add(stateClass);
    view.querySelector('.task-state').textContent = stateClass === 'success' ? '已完成' : '失败';
    view.querySelector('.task-detail').textContent = text;
}

export async function makeLocalPhoto() {
    const button = $('#local-photo');
    if (!state.photo) {
        showPhotoError('请先载入一张照片');
        $('#dropzone').focus();
        return;
    }
    await busy(button, async () => {
        const fields = optionFields();
        const form = new FormData();
        form.append('file', state.photo.file, state.photo.file.name || 'photo.png');
        for (const name of ['bg_color', 'bg_mode', 'bg_color2']) form.append(name, fields[name]);
        form.append('document', $('#local-document').value);
        const documentName = $('#local-document').selectedOptions[0]?.textContent ?? '';
        const title = `本地换底（${backgroundName()}底 · ${documentName}）`;
        const view = stepView(title);
        $('#tasks').prepend(view);
        try {
            const answer = await api('/api/local/id-photo', { method: 'POST', form });
            drawDone(view);
            finish(view, 'success', `${answer.width} × ${answer.height} 像素 · ${answer.dpi} dpi`);
            addResults(answer.results.map((result) => ({ ...result, taskId: answer.task_id, label: `${title}` })));
            toast('本地换底完成');
            setTimeout(() => view.remove(), 8000);
        } catch (error) {
            finish(view, 'failed', error.message);
            if (error.status === 400 && /^(请上传照片|仅支持|图片)/.test(error.message)) showPhotoError(error.message);
            throw error;
        }
    });
}

export async function initLocalPhoto() {
    $('#local-photo').addEventListener('click', makeLocalPhoto);
    try {
        const { documents } = await api('/api/compliance/documents');
        $('#local-document').replaceChildren(...documents.map((doc) => el('option', { value: doc.id }, doc.name)));
        $('#local-document').value = 'one_inch';
    } catch {
        // The list stays empty; the service names the problem when the button is used.
    }
}
