// Photo panel: pick, drop or paste a portrait; shows it with its size and
// format, and the service's refusal when it turns the photo down.
import { apiBlob, apiResponse } from './api.js';
import { $, busy, formatBytes } from './ui.js';
import { emit, state } from './state.js';
import { photoName } from './names.js';

// How often the page asks whether a photo was opened with the program (a file
// manager's "open with" while it already runs).
const OPENED_POLL_MS = 1500;

const FORMATS = { 'image/png': 'PNG', 'image/jpeg': 'JPEG', 'image/webp': 'WEBP' };

// Whether the file's first bytes are a HEIC/HEIF/AVIF (an ISO-BMFF ftyp box)
// or a TIFF: formats of phones and scanners that the web view may not show.
async function isPhoneFormat(file) {
    const head = new Uint8Array(await file.slice(0, 12).arrayBuffer());
    const text = String.fromCharCode(...head);
    return text.slice(4, 8) === 'ftyp' || text.startsWith('II*\0') || text.startsWith('MM\0*');
}

// The photo as the service takes it in (a JPEG for a phone's HEIC, AVIF or a
// TIFF), named like the original; throws ApiError with the service's reason.
async function takenIn(file) {
    const blob = await apiBlob('/api/photo-intake', { method: 'POST', form: file });
    const name = file.name.replace(/\.[^.]*$/, '') + (blob.type === 'image/jpeg' ? '.jpg' : '');
    return new File([blob], name || 'photo.jpg', { type: blob.type });
}

export function showPhotoError(text) {
    const box = $('#photo-error');
    box.textContent = text || '';
    box.hidden = !text;
}

function imageSize(url) {
    return new Promise((resolve) => {
        const image = new Image();
        image.onload = () => resolve({ width: image.naturalWidth, height: image.naturalHeight });
        image.onerror = () => resolve(null);
        image.src = url;
    });
}

// Nothing loaded: a refused file must not leave the previous customer's
// photo behind for 生成证件照.
function unloadPhoto() {
    if (!state.photo) return;
    URL.revokeObjectURL(state.photo.url);
    state.photo = null;
    $('#photo-preview').hidden = true;
    $('#photo-preview').removeAttribute('src');
    $('#dropzone-empty').hidden = false;
    $('#photo-info').textContent = '尚未载入照片';
    $('#photo-info').classList.add('muted');
    emit('photo');
}

// Shows why the photo was turned down, with nothing left loaded.
export function refusePhoto(text) {
    unloadPhoto();
    showPhotoError(text);
}

export async function loadPhoto(file) {
    if (!file) return;
    showPhotoError('');
    let url = URL.createObjectURL(file);
    let size = await imageSize(url);
    if (!size && (await isPhoneFormat(file))) {
        // The service converts it once; from then on it is a JPEG like any other.
        URL.revokeObjectURL(url);
        try {
            file = await takenIn(file);
        } catch (error) {
            refusePhoto(error.message);
            return;
        }
        url = URL.createObjectURL(file);
        size = await imageSize(url);
    }
    if (!size) {
        URL.revokeObjectURL(url);
        refusePhoto('无法读取这张图片，请换一张 PNG、JPEG、WEBP、HEIC、AVIF 或 TIFF 照片');
        return;
    }
    if (state.photo) URL.revokeObjectURL(state.photo.url);
    const format = FORMATS[file.type] ?? (file.type || '未知格式');
    state.photo = { file, url, format, name: photoName(file.name), ...size };
    $('#photo-preview').src = url;
    $('#photo-preview').hidden = false;
    $('#dropzone-empty').hidden = true;
    $('#photo-info').textContent = `${size.width}×${size.height} · ${format} · ${formatBytes(file.size)}`;
    $('#photo-info').classList.remove('muted');
    // The next step is generating: Enter now presses the generate button.
    if (!document.activeElement || document.activeElement === document.body || $('#photo-panel').contains(document.activeElement))
        $('#generate').focus();
    emit('photo');
}

function imageFileFrom(items) {
    for (const item of items ?? []) {
        const file = item.getAsFile ? (item.kind === 'file' ? item.getAsFile() : null) : item;
        if (file && file.type.startsWith('image/')) return file;
    }
    return null;
}

async function pasteFromClipboard(button) {
    await busy(button, async () => {
        const blob = await apiBlob('/api/clipboard-image');
        await loadPhoto(new File([blob], 'clipboard.png', { type: 'image/png' }));
    });
}

// Loads the photo the program was opened with, if one waits: the service hands
// each over once, already through the intake, or answers why it refused it.
async function takeOpenedPhoto() {
    let response;
    try {
        response = await apiResponse('/api/opened-photo');
    } catch (error) {
        if (error.status === 400) refusePhoto(error.message);
        return;
    }
    if (response.status !== 200) return;
    const blob = await response.blob();
    const name = decodeURIComponent(response.headers.get('X-Photo-Name') || '') || 'photo';
    await loadPhoto(new File([blob], name, { type: blob.type }));
}

// At start, then every OPENED_POLL_MS; one question at a time.
function watchOpenedPhotos() {
    let asking = false;
    const ask = async () => {
        if (asking) return;
        asking = true;
        try {
            await takeOpenedPhoto();
        } finally {
            asking = false;
        }
    };
    ask();
    setInterval(ask, OPENED_POLL_MS);
}

export function initPhoto() {
    const input = $('#photo-input');
    const zone = $('#dropzone');
    input.addEventListener('change', () => {
        loadPhoto(input.files[0]);
        input.value = '';
    });
    zone.addEventListener('click', () => input.click());
    zone.addEventListener('keydown', (event) => {
        if (event.key === 'Enter' || event.key === ' ') {
            event.preventDefault();
            event.stopPropagation();
            input.click();
        }
    });
    $('#photo-pick').addEventListener('click', () => input.click());
    $('#photo-paste').addEventListener('click', (event) => pasteFromClipboard(event.currentTarget));

    // A file dropped anywhere on the window becomes the photo.
    let depth = 0;
    window.addEventListener('dragenter', (event) => {
        if (!event.dataTransfer?.types.includes('Files')) return;
        depth += 1;
        document.body.classList.add('dragging');
    });
    window.addEventListener('dragleave', () => {
        depth = Math.max(0, depth - 1);
        if (!depth) document.body.classList.remove('dragging');
    });
    window.addEventListener('dragover', (event) => event.preventDefault());
    window.addEventListener('drop', (event) => {
        event.preventDefault();
        depth = 0;
        document.body.classList.remove('dragging');
        const file = imageFileFrom(event.dataTransfer?.files);
        if (file) loadPhoto(file);
        else refusePhoto('拖入的不是图片文件');
    });
    // Ctrl+V with an image in the page's clipboard; the paste button asks the
    // desktop clipboard through the service.
    window.addEventListener('paste', (event) => {
        if (event.target.closest?.('input, textarea')) return;
        const file = imageFileFrom(event.clipboardData?.items);
        if (file) {
            event.preventDefault();
            loadPhoto(file);
        }
    });
    watchOpenedPhotos();
}
