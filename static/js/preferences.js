// The operator's workspace preferences (paper, gap, guides, own colours),
// loaded once and patched as they change.
import { api } from './api.js';
import { showError } from './ui.js';

let current = null;

export async function loadPreferences() {
    if (!current) {
        const loaded = await api('/api/workspace-preferences');
        current ??= loaded;  // a change answered meanwhile is newer
    }
    return current;
}

export async function patchPreferences(changes) {
    try {
        current = await api('/api/workspace-preferences', { method: 'PATCH', json: changes });
    } catch (error) {
        showError(error);
    }
    return current;
}
