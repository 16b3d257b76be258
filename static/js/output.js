// Saving images: the desktop window asks where through the service's native
// save dialog; a plain browser, which has no such dialog, downloads instead.
import { api } from './api.js';
import { downloadUrl, inDesktopWindow, toast } from './ui.js';

function download(source, filename) {
    downloadUrl(source.downloadUrl || source.url || `data:image/png;base64,${source.imageB64}`, filename || '');
    toast('已开始下载', 'info');
}

// source: { url } of a result file, or { imageB64 } of an image in the page.
export async function saveImage(source, { filename, format } = {}) {
    if (!inDesktopWindow()) return download(source, filename);
    const body = { filename };
    if (format) body.format = format;
    if (source.url) body.url = source.url;
    if (source.imageB64) body.image_b64 = source.imageB64;
    try {
        const answer = await api('/api/save-image-local', { method: 'POST', json: body });
        toast(`已保存到 ${answer.path}`);
        return answer.path;
    } catch (error) {
        if (!error.data?.cancelled) throw error;
        toast('已取消保存', 'info');
        return null;
    }
}

// A batch of result files into one new folder the operator picks.
export async function saveBatch(items, format) {
    if (!inDesktopWindow()) {
        for (const item of items) downloadUrl(item.downloadUrl || item.url, item.filename);
        return toast('已开始下载', 'info');
    }
    const body = { items: items.map((item) => ({ url: item.url, filename: item.filename })) };
    if (format) body.format = format;
    try {
        const answer = await api('/api/save-batch-local', { method: 'POST', json: body });
        toast(`已保存 ${answer.count} 张到 ${answer.path}`);
        // Items that failed are named one by one; the others are saved.
        const failed = answer.failed ?? [];
        if (failed.length) {
            const shown = failed.slice(0, 3).map((item) => `${item.name}：${item.message}`).join('；');
            toast(`${failed.length} 张未保存：${shown}${failed.length > 3 ? ' 等' : ''}`, 'error');
        }
    } catch (error) {
        if (!error.data?.cancelled) throw error;
        toast('已取消批量保存', 'info');
    }
}
