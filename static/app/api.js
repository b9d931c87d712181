// The server's JSON routes. Paths are relative to the entry page (no leading slash), as the
// server writes them in its records ("add/Material", "update/Material/5").
export class ApiError extends Error {
    constructor(status, message, body) {
        super(message);
        this.status = status;
        this.body = body;
    }
}

// Called with every 401 answer, so that the application can ask for a login.
let unauthorizedHandler = () => {};
export function onUnauthorized(handler) {
    unauthorizedHandler = handler;
}

export function routeUrl(path, query) {
    const url = new URL(path.replace(/^\/+/, ''), document.baseURI);
    if (query) {
        for (const [name, value] of query) {
            url.searchParams.append(name, value);
        }
    }
    return url;
}

export async function call(method, path, { body, query } = {}) {
    const options = { method, credentials: 'same-origin', headers: {} };
    if (body !== undefined) {
        options.headers['Content-Type'] = 'application/json';
        options.body = JSON.stringify(body);
    }
    let response;
    try {
        response = await fetch(routeUrl(path, query), options);
    } catch (failure) {
        throw new ApiError(0, '{server_unreachable}', null);
    }
    const text = await response.text();
    let answer = null;
    try {
        answer = text ? JSON.parse(text) : null;
    } catch {
        answer = null;
    }
    if (!response.ok) {
        const message = answer && typeof answer.error === 'string' ? answer.error : `HTTP ${response.status}`;
        if (response.status === 401) {
            unauthorizedHandler();
        }
        throw new ApiError(response.status, message, answer);
    }
    return answer;
}

export const get = (path, query) => call('GET', path, { query });
export const post = (path, body) => call('POST', path, { body });
