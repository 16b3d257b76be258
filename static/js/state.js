// What the panels share: the loaded photo, the results on screen and the image
// the sheet is laid out from, with events when they change.

const bus = new EventTarget();

export const state = {
    photo: null, // { file, url, name, width, height, format }
    results: [], // { url, downloadUrl, taskId, label }
    sheetSource: null, // { url, label, fromPhoto }
    sheetPinned: false, // the operator keeps the sheet's photo when new results arrive
};

export function emit(name, detail) {
    bus.dispatchEvent(new CustomEvent(name, { detail }));
}

export function on(name, handler) {
    bus.addEventListener(name, (event) => handler(event.detail));
}
