// The one door to the local service: JSON in and out, each call with the
// service's per-run token in its header (the page learns it once, through the
// cookie the program set when it opened the page). The service answers
// refusals in three shapes ({error}, {success: false, message} and
// {success: false, error}); each becomes one ApiError carrying the service's
// own words, which the panels show as they are.

export class ApiError extends Error {
    constructor(message, status, data) {
        super(message);
        this.status = status;
        this.data = data;
    }
}

const UNREACHABLE = '无法连接本地服务，请确认 Fotaro 仍在运行后重试';

function refusalText(data, status) {
    if (data && typeof data === 'object') {
        for (const key of ['error', 'message']) {
            if (typeof data[key] === 'string' && data[key]) return data[key];
        }
    }
    return `本地服务出错（HTTP ${status}），请稍后重试`;
}

const TOKEN_HEADER = 'X-Fotaro-Token';
let tokenRequest = null;

// The token, or '' when the page was not opened through the program (the
// service then refuses the call with its own words).
function serviceToken() {
    tokenRequest ??= fetch('/api/access-token', { cache: 'no-store' })
        .then((response) => (response.ok ? response.json() : {}))
        .then((data) => (typeof data.token === 'string' ? data.token : ''))
        .catch(() => {
            tokenRequest = null;
            return '';
        });
    return tokenRequest;
}

async function send(path, { method = 'GET', json, form, signal } = {}) {
    const init = { method, signal, headers: {} };
    const token = await serviceToken();
    if (token) init.headers[TOKEN_HEADER] = token;
    if (json !== undefined) {
        init.body = JSON.stringify(json);
        init.headers['Content-Type'] = 'application/json';
    } else if (form) {
        init.body = form;
    }
    try {
        return await fetch(path, init);
    } catch (error) {
        if (error.name === 'AbortError') throw error;
        throw new ApiError(UNREACHABLE, 0, null);
    }
}

// Answers the parsed JSON; throws ApiError for a refusal in any of the shapes.
export async function api(path, options = {}) {
    const response = await send(path, options);
    const text = await response.text();
    let data = null;
    try {
        data = text ? JSON.parse(text) : null;
    } catch {
        data = null;
    }
    if (!response.ok || (data && data.success === false)) throw new ApiError(refusalText(data, response.status), response.status, data);
    return data;
}

// An image answer as a Blob; refusals as above.
export async function apiBlob(path, options = {}) {
    return (await apiResponse(path, options)).blob();
}

// The successful answer itself, for its status and headers; refusals as above.
export async function apiResponse(path, options = {}) {
    const response = await send(path, options);
    if (response.ok) return response;
    let data = null;
    try {
        data = await response.json();
    } catch {
        data = null;
    }
    throw new ApiError(refusalText(data, response.status), response.status, data);
}
