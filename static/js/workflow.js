// The 工作流 page: a workflow id, its nodes read from RunningHub, and which
// node and field receives each input. The service checks the mapping against
// the workflow before it saves, and refuses unknown nodes and fields.
import { api } from './api.js';
import { $, busy, el, openDialog, toast } from './ui.js';

const ROLES = [
    ['photo', '照片'], ['clothing', '服装提示词'], ['hairstyle', '发型提示词'], ['extra', '附加提示词'],
    ['bg_color', '背景色'], ['bg_mode', '背景模式'], ['bg_color2', '第二背景色'], ['refine', '精修开关'],
    ['consistency', '一致性'], ['amount', '锐化强度'], ['resolution', '分辨率'], ['seed', '种子'],
];

let current = { nodes: {} };

const choiceOf = (node) => `${node.nodeId}/${node.fieldName}`;

function showMessage(text) {
    const message = $('#workflow-message');
    message.textContent = text;
    message.hidden = !text;
}

// One select per role, offering every field of every node.
function renderMapping(nodes, mapping) {
    const table = $('#workflow-mapping');
    table.replaceChildren();
    for (const [role, label] of ROLES) {
        const select = el('select', { 'data-role': role, 'aria-label': label });
        for (const node of nodes) {
            for (const field of node.fields) {
                const text = `${node.title || node.class_type} (#${node.id}) · ${field}`;
                select.append(el('option', { value: `${node.id}/${field}` }, text));
            }
        }
        const wanted = mapping[role] ? choiceOf(mapping[role]) : '';
        if (wanted && ![...select.options].some((option) => option.value === wanted)) {
            select.append(el('option', { value: wanted }, `${wanted}（工作流中不存在）`));
        }
        select.value = wanted;
        table.append(el('label', { class: 'field' }, label, select));
    }
}

async function inspect() {
    showMessage('');
    const answer = await api('/api/workflow-profile/inspect', {
        method: 'POST',
        body: JSON.stringify({ workflow_id: $('#workflow-id').value.trim() }),
    });
    $('#workflow-nodes').textContent = `共 ${answer.nodes.length} 个节点`;
    renderMapping(answer.nodes, answer.proposal);
}

async function save() {
    showMessage('');
    const nodes = {};
    for (const select of document.querySelectorAll('#workflow-mapping select')) {
        const [nodeId, ...field] = select.value.split('/');
        nodes[select.dataset.role] = { nodeId, fieldName: field.join('/') };
    }
    try {
        const answer = await api('/api/workflow-profile', {
            method: 'POST',
            body: JSON.stringify({ ...current, workflow_id: $('#workflow-id').value.trim(), nodes }),
        });
        current = answer.profile;
        toast('工作流设置已保存');
    } catch (error) {
        showMessage(error.message);
    }
}

async function open() {
    const dialog = $('#workflow-dialog');
    openDialog(dialog);
    showMessage('');
    try {
        const answer = await api('/api/workflow-profile');
        current = answer.profile;
        $('#workflow-id').value = answer.profile.workflow_id || answer.effective.workflow_id || '';
    } catch (error) {
        showMessage(error.message);
    }
}

export function initWorkflow() {
    $('#open-workflow').addEventListener('click', open);
    $('#workflow-inspect').addEventListener('click', (event) => busy(event.currentTarget, inspect));
    $('#workflow-save').addEventListener('click', (event) => busy(event.currentTarget, save));
}
