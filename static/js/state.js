// What the panels share: the loaded photo, the results on screen and the image
// the sheet is laid out from, with events when they change.

const bus = new EventTarget();

export const state = {
    photo: null, // { file, url, width, height, format, bytes }
    results: [], // { url, downloadUrl, taskId, label }
    sheetSource: null, // { url, label }
};

export function emit(name, detail) {
    bus.dispatchEvent(new CustomEvent(name, { detail }));
}

export function on(name, handler) {
    bus.addEventListener(name, (event) => handler(event.detail));
}
