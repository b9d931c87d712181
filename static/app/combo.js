// A drop-down that is searched by typing: the closed box shows the chosen option; typing opens
// the list filtered to the options whose title holds every typed word (without regard to case
// and diacritics); arrows move, Enter or a click chooses, Escape closes without a change.
import { h, normalized } from './dom.js';
import { t } from './i18n.js';

// options: [{id, title, attrs}] or groups [{group: title, options: [...]}].
export function comboBox({ options, value, onChange, required = false, disabled = false, placeholder = '', id, label }) {
    const flat = [];
    const addOption = (option, group) => {
        flat.push({
            option,
            group,
            title: option.title === null || option.title === undefined ? '' : t(option.title),
        });
    };
    for (const entry of options || []) {
        if (entry && Array.isArray(entry.options)) {
            entry.options.forEach((option) => addOption(option, entry.group));
        } else if (entry) {
            addOption(entry, null);
        }
    }
    const sameId = (a, b) => (a === null || a === undefined || a === '' ? null : String(a)) ===
        (b === null || b === undefined || b === '' ? null : String(b));
    let chosen = flat.find((entry) => sameId(entry.option.id, value)) || null;
    // A value that is no option (a record hidden meanwhile) is kept and shown as its id.
    const orphan = !chosen && value !== null && value !== undefined && value !== '';

    const input = h('input.combo-input', {
        type: 'text', id, role: 'combobox', 'aria-expanded': 'false', 'aria-autocomplete': 'list',
        'aria-label': label || null, autocomplete: 'off', spellcheck: 'false', disabled,
        placeholder: placeholder || '', 'data-required': required ? 'true' : null,
    });
    const list = h('ul.combo-list', { role: 'listbox' });
    const wrapper = h('div.combo', input, h('span.combo-arrow', { 'aria-hidden': 'true' }), list);
    let open = false;
    let shown = [];
    let active = -1;

    const display = () => {
        input.value = chosen ? chosen.title : orphan ? `#${value}` : '';
        styleInput();
    };
    const styleInput = () => {
        const style = chosen && chosen.option.attrs && chosen.option.attrs.style;
        input.style.fontWeight = style && style['font-weight'] ? style['font-weight'] : '';
    };
    const render = () => {
        list.replaceChildren();
        let lastGroup;
        shown.forEach((entry, index) => {
            if (entry.group && entry.group !== lastGroup) {
                list.append(h('li.combo-group', { role: 'presentation' }, t(entry.group)));
                lastGroup = entry.group;
            }
            const style = entry.option.attrs && entry.option.attrs.style ? entry.option.attrs.style : null;
            const item = h('li.combo-option', {
                role: 'option', 'aria-selected': index === active ? 'true' : 'false',
                class: [index === active ? 'active' : '', entry === chosen ? 'chosen' : '', entry.title ? '' : 'empty'].join(' '),
                style,
                onmousedown: (event) => {
                    event.preventDefault();
                    choose(entry);
                },
            }, entry.title || '\u2014');
            list.append(item);
        });
        if (shown.length === 0) {
            list.append(h('li.combo-none', t('{nothing_found}')));
        }
        const current = list.querySelector('.active');
        if (current) {
            current.scrollIntoView({ block: 'nearest' });
        }
    };
    const filter = (text) => {
        const words = normalized(text).split(' ').filter(Boolean);
        shown = flat.filter((entry) => {
            const title = normalized(entry.title + ' ' + (entry.group ? t(entry.group) : ''));
            return words.every((word) => title.includes(word));
        });
        active = shown.length ? Math.max(0, shown.indexOf(chosen)) : -1;
        if (words.length && active < 0 && shown.length) {
            active = 0;
        }
        render();
    };
    const openList = (text = '') => {
        if (disabled) {
            return;
        }
        open = true;
        wrapper.classList.add('open');
        input.setAttribute('aria-expanded', 'true');
        filter(text);
    };
    const closeList = () => {
        open = false;
        wrapper.classList.remove('open');
        input.setAttribute('aria-expanded', 'false');
        display();
    };
    const choose = (entry) => {
        const changed = !sameId(entry.option.id, chosen ? chosen.option.id : orphan ? value : null);
        chosen = entry;
        closeList();
        if (changed) {
            onChange(entry.option.id);
        }
    };

    input.addEventListener('focus', () => input.select());
    input.addEventListener('mousedown', () => {
        if (!open) {
            setTimeout(() => {
                if (!open) {
                    openList('');
                }
            }, 0);
        }
    });
    input.addEventListener('input', () => {
        if (!open) {
            openList(input.value);
        } else {
            filter(input.value);
        }
    });
    input.addEventListener('blur', () => {
        if (open) {
            closeList();
        }
    });
    input.addEventListener('keydown', (event) => {
        if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            event.preventDefault();
            if (!open) {
                openList('');
                return;
            }
            if (shown.length) {
                active = (active + (event.key === 'ArrowDown' ? 1 : shown.length - 1)) % shown.length;
                render();
            }
        } else if (event.key === 'Enter' && open) {
            event.preventDefault();
            event.stopPropagation();
            if (active >= 0 && shown[active]) {
                choose(shown[active]);
            } else {
                closeList();
            }
        } else if (event.key === 'Escape' && open) {
            event.preventDefault();
            event.stopPropagation();
            closeList();
        } else if (event.key === 'Tab' && open) {
            // Tab takes the highlighted option when the user typed a filter.
            if (input.value && active >= 0 && shown[active]) {
                choose(shown[active]);
            } else {
                closeList();
            }
        }
    });
    display();
    wrapper.input = input;
    return wrapper;
}
