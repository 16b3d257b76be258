// Small building blocks every panel uses: elements, toasts, busy buttons,
// dialogs and image conversions.

export function $(selector, root = document) {
    return root.querySelector(selector);
}

// el('button', { class: 'btn', onclick: f }, '文字', child)
export function el(tag, attributes = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attributes)) {
        if (value === undefined || value === null || value === false) continue;
        if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
        else if (name === 'class') node.className = value;
        else if (name === 'dataset') Object.assign(node.dataset, value);
        else if (name in node && typeof value !== 'string') node[name] = value;
        else node.setAttribute(name, value === true ? '' : value);
    }
    for (const child of children.flat()) {
        if (child === null || child === undefined || child === false) continue;
        node.append(child instanceof Node ? child : String(child));
    }
    return node;
}

const TOAST_MS = { success: 2600, info: 3200, error: 6000 };

export function toast(text, kind = 'success') {
    const box = $('#toasts');
    const item = el('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' }, text);
    box.append(item);
    setTimeout(() => {
        item.classList.add('leaving');
        setTimeout(() => item.remove(), 300);
    }, TOAST_MS[kind] ?? 3000);
}

export function showError(error) {
    if (error?.name === 'AbortError') return;
    toast(error?.message || String(error), 'error');
}

// Runs work with the button disabled; a spinner appears when it takes longer
// than 300 ms. Errors are shown as a toast unless quiet is set.
export async function busy(button, work, { quiet = false } = {}) {
    if (button?.disabled) return undefined;
    if (button) button.disabled = true;
    const spinnerTimer = setTimeout(() => button?.classList.add('is-busy'), 300);
    try {
        return await work();
    } catch (error) {
        if (quiet) throw error;
        showError(error);
        return undefined;
    } finally {
        clearTimeout(spinnerTimer);
        if (button) {
            button.classList.remove('is-busy');
            button.disabled = false;
        }
    }
}

export function openDialog(dialog) {
    if (!dialog.open) dialog.showModal();
}

export function closeDialog(dialog) {
    if (dialog.open) dialog.close();
}

// A modal question; resolves true when confirmed.
export function confirmAction(text, confirmLabel = '确定') {
    const dialog = $('#confirm-dialog');
    $('#confirm-text', dialog).textContent = text;
    $('#confirm-ok', dialog).textContent = confirmLabel;
    dialog.returnValue = '';
    openDialog(dialog);
    return new Promise((resolve) => {
        dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok'), { once: true });
    });
}

export function blobToDataUrl(blob) {
    return new Promise((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(reader.result);
        reader.onerror = () => reject(reader.error);
        reader.readAsDataURL(blob);
    });
}

export async function blobToBase64(blob) {
    const url = await blobToDataUrl(blob);
    return url.slice(url.indexOf(',') + 1);
}

export function base64ToBlob(base64, type = 'image/png') {
    const raw = atob(base64);
    const bytes = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; i += 1) bytes[i] = raw.charCodeAt(i);
    return new Blob([bytes], { type });
}

// Hands a file to the browser's own download.
export function downloadUrl(url, name = '') {
    const link = el('a', { href: url, download: name, hidden: true });
    document.body.append(link);
    link.click();
    link.remove();
}

// The desktop window is a WebKitGTK view; Chromium and Firefox mean the page
// runs in an ordinary browser, which has no native save dialog of ours.
export function inDesktopWindow() {
    const agent = navigator.userAgent;
    return /AppleWebKit/.test(agent) && !/Chrome\/|Chromium\/|Firefox\//.test(agent);
}

export function formatBytes(bytes) {
    if (bytes < 1024) return `${bytes} B`;
    if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(0)} KB`;
    return `${(bytes / 1024 / 1024).toFixed(1)} MB`;
}

export function debounce(fn, ms) {
    let timer = null;
    return (...args) => {
        clearTimeout(timer);
        timer = setTimeout(() => fn(...args), ms);
    };
}

// Asks for a short name; resolves the trimmed text, or null when cancelled.
export function askName(caption, initial = '') {
    const dialog = $('#name-dialog');
    const input = $('#name-input', dialog);
    $('#name-caption', dialog).textContent = caption;
    input.value = initial;
    dialog.returnValue = '';
    // 取消 is no submit button: Enter in the field submits with 确定.
    $('#name-cancel', dialog).onclick = () => dialog.close('cancel');
    openDialog(dialog);
    input.select();
    return new Promise((resolve) => {
        dialog.addEventListener('close', () => resolve(dialog.returnValue === 'ok' ? input.value.trim() || null : null), {
            once: true,
        });
    });
}
