// Messages, pop-ups and the modal layer shared by every screen.
import { h, icon } from './dom.js';
import { t } from './i18n.js';

// A short message in the corner; errors stay until clicked away.
export function toast(message, level = 'success') {
    if (!message) {
        return;
    }
    const area = document.getElementById('toasts');
    const box = h(`div.toast.toast-${level}`, { role: level === 'error' ? 'alert' : 'status' }, t(message));
    box.addEventListener('click', () => box.remove());
    area.append(box);
    if (level !== 'error') {
        setTimeout(() => box.remove(), 4000);
    }
}

// A modal layer; Escape or the close button ends it. `build(close)` gives the content.
// Answers a promise that resolves with what close() is given.
export function modal(build, { wide = false, label = '' } = {}) {
    return new Promise((resolve) => {
        const previous = document.activeElement;
        const layer = h('div.modal-layer');
        const close = (value) => {
            layer.remove();
            document.removeEventListener('keydown', onKey, true);
            if (previous && previous.isConnected) {
                previous.focus();
            }
            resolve(value);
        };
        const onKey = (event) => {
            if (event.key === 'Escape' && layer === topModal()) {
                // An open drop-down closes first.
                if (event.defaultPrevented || event.target.getAttribute('aria-expanded') === 'true') {
                    return;
                }
                event.preventDefault();
                event.stopPropagation();
                close(undefined);
            }
        };
        const box = h(`div.modal${wide ? '.modal-wide' : ''}`, { role: 'dialog', 'aria-modal': 'true', 'aria-label': label });
        layer.append(box);
        box.append(build(close));
        document.body.append(layer);
        document.addEventListener('keydown', onKey, true);
        const first = box.querySelector('[autofocus], input:not([disabled]):not([type=hidden]), select, textarea, button.primary, button');
        if (first) {
            first.focus();
        }
    });
}

export function topModal() {
    const layers = document.querySelectorAll('.modal-layer');
    return layers.length ? layers[layers.length - 1] : null;
}

// A question with answers: [{text, icon, value, primary, secondary}]. Resolves with the value
// of the chosen answer, or undefined when dismissed.
export function ask(title, items, answers) {
    return modal((close) => h('div.dialog',
        h('h2.dialog-title', t(title)),
        items && items.length ? h('ul.dialog-items', items.map((item) => h('li', t(item)))) : null,
        h('div.dialog-buttons', answers.map((answer) => h(
            `button.btn${answer.primary ? '.primary' : ''}${answer.secondary ? '.secondary' : ''}${answer.danger ? '.danger' : ''}`,
            { type: 'button', onclick: () => close(answer.value), autofocus: answer.primary ? true : null },
            answer.icon ? icon(answer.icon) : null, t(answer.text))))), { label: t(title) });
}
