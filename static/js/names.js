// Readable names for photos and results: whose photo a result was made from,
// remembered per result file so that the editor window (same origin, its own
// page) can show the same name instead of the file's 32-digit identifier.

const STORE = 'fotaro-result-names';
const KEEP = 200;

// The customer's name as the operator knows it: the photo's file name without
// its extension; a pasted picture has no name of its own.
export function photoName(fileName) {
    const base = String(fileName || '').replace(/\.[^.]*$/, '').trim();
    return !base || base === 'clipboard' ? '粘贴的照片' : base;
}

function fileKey(url) {
    return decodeURIComponent(String(url || '').split('?')[0].split('/').pop() || '');
}

function stored() {
    try {
        const names = JSON.parse(localStorage.getItem(STORE) || '[]');
        return Array.isArray(names) ? names : [];
    } catch {
        return [];
    }
}

// Remembers the name of a result; the newest KEEP names are kept.
export function rememberName(url, name) {
    const key = fileKey(url);
    if (!key || !name) return;
    const names = stored().filter(([known]) => known !== key);
    names.push([key, name]);
    try {
        localStorage.setItem(STORE, JSON.stringify(names.slice(-KEEP)));
    } catch {
        // A full or disabled storage only loses the names.
    }
}

// The remembered name of a result, or a short readable stand-in.
export function nameOf(url) {
    const key = fileKey(url);
    const known = stored().find(([file]) => file === key);
    if (known) return known[1];
    const hex = /^([0-9a-f]{6})[0-9a-f]{26}/.exec(key);
    return hex ? `照片 ${hex[1]}` : key.replace(/\.[^.]*$/, '') || '照片';
}
