// The colour editor from the main window: 调色 opens an editing session on a
// result and shows the editor in its own window (desktop) or a new tab
// (browser). A result the editor applies comes back here as a new result.
import { api } from './api.js';
import { inDesktopWindow, toast } from './ui.js';
import { addResults } from './results.js';
import { nameOf } from './names.js';

const CHANNEL = 'fotaro-editor';

export async function openEditor(result) {
    const desktop = inDesktopWindow();
    // A tab opened before the request is not taken for an unasked pop-up.
    const tab = desktop ? null : window.open('', '_blank');
    try {
        const answer = await api('/api/color-adjustment/open', {
            method: 'POST', json: { sourceUrl: result.url, openWindow: desktop },
        });
        if (tab) tab.location.href = answer.editorUrl;
        else if (!answer.windowOpened) toast('调色窗口未能打开，请重试', 'error');
    } catch (error) {
        tab?.close();
        throw error;
    }
}

export function initEditorResults() {
    new BroadcastChannel(CHANNEL).addEventListener('message', ({ data }) => {
        if (data?.type !== 'applied' || typeof data.resultUrl !== 'string') return;
        addResults([{ url: data.resultUrl, downloadUrl: data.downloadUrl, label: `${nameOf(data.sourceUrl)} · 调色` }]);
        toast('调色结果已加入结果列表');
    });
}
