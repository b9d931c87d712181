// A small element builder and the icons named by the server's records.

// h('div.card', {onclick}, children...): a tag with optional classes after dots, attributes
// (on* are listeners, `class`, `style` objects, booleans), and children (nodes, texts, arrays,
// null skipped).
export function h(selector, attributes, ...children) {
    const [tag, ...classes] = selector.split('.');
    const element = document.createElement(tag || 'div');
    if (classes.length) {
        element.className = classes.join(' ');
    }
    if (attributes && (typeof attributes !== 'object' || attributes instanceof Node || Array.isArray(attributes))) {
        children.unshift(attributes);
        attributes = null;
    }
    for (const [name, value] of Object.entries(attributes || {})) {
        if (value === null || value === undefined || value === false) {
            continue;
        }
        if (name.startsWith('on') && typeof value === 'function') {
            element.addEventListener(name.slice(2), value);
        } else if (name === 'class') {
            element.className = [element.className, value].filter(Boolean).join(' ');
        } else if (name === 'style' && typeof value === 'object') {
            Object.assign(element.style, value);
        } else if (name === 'value') {
            element.value = value;
        } else if (name === 'checked') {
            element.checked = value;
        } else {
            element.setAttribute(name, value === true ? '' : String(value));
        }
    }
    appendChildren(element, children);
    return element;
}

function appendChildren(element, children) {
    for (const child of children) {
        if (child === null || child === undefined || child === false) {
            continue;
        }
        if (Array.isArray(child)) {
            appendChildren(element, child);
        } else {
            element.append(child instanceof Node ? child : document.createTextNode(String(child)));
        }
    }
}

// Icon class names of the records ("fa-save", "fa-trash text-danger") as inline SVG, so that
// the application needs no icon font. An unknown name draws a dot.
const PATHS = {
    'fa-save': 'M4 3h12l4 4v13a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1zM8 3v5h7V3M7 21v-7h10v7',
    'fa-backward': 'M11 6l-7 6 7 6zM20 6l-7 6 7 6z',
    'fa-edit': 'M4 20h4L19 9l-4-4L4 16zM14 6l4 4',
    'fa-trash': 'M4 7h16M9 7V4h6v3M6 7l1 13h10l1-13M10 11v6M14 11v6',
    'fa-eye-slash': 'M3 3l18 18M10.6 6.1A9.7 9.7 0 0 1 12 6c5 0 9 6 9 6a17 17 0 0 1-3 3.5M6.5 7.6C4.4 9.1 3 12 3 12s4 6 9 6a8.6 8.6 0 0 0 4-1M10 10a3 3 0 0 0 4 4',
    'fa-eye': 'M2 12s4-7 10-7 10 7 10 7-4 7-10 7S2 12 2 12zM12 9a3 3 0 1 0 0 6 3 3 0 0 0 0-6z',
    'fa-copy': 'M8 8h12v12H8zM4 16V4h12',
    'fa-plus': 'M12 5v14M5 12h14',
    'fa-check': 'M4 12l5 5L20 6',
    'fa-times': 'M6 6l12 12M18 6L6 18',
    'fa-retweet': 'M4 10V7h13l-3-3M20 14v3H7l3 3',
    'fa-power-off': 'M12 3v9M6.3 6.3a8 8 0 1 0 11.4 0',
    'fa-layer-group': 'M12 3l9 5-9 5-9-5zM3 13l9 5 9-5',
    'fa-print': 'M6 9V3h12v6M6 17H4v-7h16v7h-2M7 14h10v7H7z',
    'fa-search': 'M10 4a6 6 0 1 0 0 12 6 6 0 0 0 0-12zM15 15l5 5',
    'fa-lock': 'M6 11h12v10H6zM8 11V7a4 4 0 0 1 8 0v4',
    'fa-sign-out': 'M14 4h5v16h-5M10 8l-4 4 4 4M6 12h11',
    'fa-sort-up': 'M7 14l5-5 5 5',
    'fa-sort-down': 'M7 10l5 5 5-5',
    'fa-chevron-left': 'M15 5l-7 7 7 7',
    'fa-chevron-right': 'M9 5l7 7-7 7',
    'fa-file-csv': 'M6 3h8l5 5v13H6zM14 3v5h5',
    'fa-refresh': 'M20 11a8 8 0 0 0-14-5L4 8M4 4v4h4M4 13a8 8 0 0 0 14 5l2-2M20 20v-4h-4',
    'fa-info': 'M12 11v6M12 7h.01M12 2a10 10 0 1 0 0 20 10 10 0 0 0 0-20z',
    'fa-warning': 'M12 3l10 18H2zM12 10v5M12 18h.01',
};

export function icon(classes, title) {
    const names = String(classes || '').split(/\s+/).filter(Boolean);
    const name = names.find((candidate) => candidate.startsWith('fa-')) || '';
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', ['icon', ...names.filter((candidate) => !candidate.startsWith('fa-'))].join(' '));
    svg.setAttribute('aria-hidden', 'true');
    const path = document.createElementNS('http://www.w3.org/2000/svg', 'path');
    path.setAttribute('d', PATHS[name] || 'M12 10a2 2 0 1 0 0 4 2 2 0 0 0 0-4z');
    svg.append(path);
    if (title) {
        const tooltip = document.createElementNS('http://www.w3.org/2000/svg', 'title');
        tooltip.textContent = title;
        svg.append(tooltip);
    }
    return svg;
}

// Text for searching: lower case, without diacritics, blanks collapsed.
export function normalized(text) {
    return String(text ?? '')
        .normalize('NFD')
        .replace(/[\u0300-\u036f]/g, '')
        .toLowerCase()
        .replace(/\s+/g, ' ')
        .trim();
}
