// A form screen: the server describes the fields (/detail), the application draws them, keeps
// the values typed, asks the server again whenever a value changes (so that every business rule
// stays on the server) and sends the values to the button's route. Nothing typed is lost when a
// save fails: the values stay and the error is shown beside its field or above the form.
import { ApiError, call, post, routeUrl } from './api.js';
import { checkRecords, fieldKind, formRecords, FORM_BUTTON_STEPS, INFOBOX_LEVELS, POPUP_BUTTON_STEPS } from './attributes.js';
import { comboBox } from './combo.js';
import { h, icon } from './dom.js';
import { currentLanguage, LANGUAGES, t } from './i18n.js';
import { hashOf, screenOfRoute } from './routes.js';
import { modal, toast } from './ui.js';

let nextControlId = 1;

// The kinds that hold nested parts (lines); the buttons come before them unless the form says
// buttons_after_children.
const CHILD_KINDS = ['materials', 'surcharges', 'pricelists'];

export class FormView {
    // app: the application (navigation, settings); screen: {form, id, copy}; options.item: values
    // to start from; options.dialog: {close(answer)} when the form is a quick-add pop-up.
    constructor(app, screen, { item = null, dialog = null } = {}) {
        this.app = app;
        this.name = screen.form;
        this.id = screen.id || 0;
        this.copy = Boolean(screen.copy);
        this.preset = item;
        this.dialog = dialog;
        this.element = h('section.screen.form-screen', { 'data-form': this.name });
        this.item = {};
        this.form = null;
        this.errors = {};
        this.message = null;
        this.texts = {};
        this.edited = new Set();
        this.sequence = 0;
        this.alive = true;
        this.busy = false;
        this.lastAnswer = null;
        this.pointerHeld = false;
        this.drawWhenReleased = false;
        this.element.addEventListener('keydown', (event) => this.onKey(event));
        this.element.addEventListener('pointerdown', () => this.holdPointer());
    }

    path() {
        return `detail/${this.name}${this.id ? `/${this.id}` : ''}`;
    }

    async load() {
        let body = this.preset ? { ...this.preset } : null;
        if (this.copy) {
            body = { ...(body || {}), _action: 'copy' };
        }
        const answer = body ? await post(this.path(), body) : await call('GET', this.path());
        this.take(answer);
        this.render();
        this.focusFirst();
    }

    take(answer) {
        this.form = answer.form && typeof answer.form === 'object' ? answer.form : {};
        this.form.fields = Array.isArray(this.form.fields) ? this.form.fields : [];
        this.form.buttons = Array.isArray(this.form.buttons) ? this.form.buttons : [];
        this.item = answer.item && typeof answer.item === 'object' ? answer.item : {};
        // A language choice starts at the language of the application.
        if (this.fields().some((field) => field._lang) && !this.item.lang) {
            this.item.lang = currentLanguage();
        }
        checkRecords(formRecords(this.form));
    }

    // Every field record of the form, inside columns and groups too.
    fields() {
        const found = [];
        const visit = (field) => {
            if (Array.isArray(field)) {
                field.forEach(visit);
            } else if (field && Array.isArray(field.group)) {
                field.group.forEach(visit);
            } else if (field) {
                found.push(field);
            }
        };
        this.form.fields.forEach(visit);
        return found;
    }

    destroy() {
        this.alive = false;
    }

    // ---- values ----

    set(key, value, refresh = true) {
        this.item[key] = value;
        this.edited.add(key);
        delete this.errors[key];
        if (refresh) {
            this.refresh();
        }
    }

    // Asks for the form again with the current values. Values typed while the request runs win
    // over the answer, and the focus stays where it is.
    async refresh(extra = {}) {
        const sequence = ++this.sequence;
        // Marks the form as waiting for its answer (tests wait for the mark to go).
        this.element.dataset.pending = 'true';
        const settled = () => {
            if (sequence === this.sequence) {
                delete this.element.dataset.pending;
            }
        };
        const sentEdits = new Set(this.edited);
        this.edited.clear();
        const body = { ...this.item, ...extra };
        if (this.copy && body._action === undefined) {
            body._action = 'copy';
        }
        try {
            const answer = await post(this.path(), body);
            if (!this.alive || sequence !== this.sequence) {
                return;
            }
            const typedMeanwhile = {};
            for (const key of this.edited) {
                typedMeanwhile[key] = this.item[key];
            }
            this.take(answer);
            Object.assign(this.item, typedMeanwhile);
            // Lines edited meanwhile are drawn as typed; the next request works them out.
            for (const field of this.fields()) {
                if (field.k in typedMeanwhile && Array.isArray(typedMeanwhile[field.k])) {
                    if (Array.isArray(field._materials)) {
                        field._materials = typedMeanwhile[field.k];
                    } else if (Array.isArray(field._surcharges)) {
                        field._surcharges = typedMeanwhile[field.k];
                    }
                }
            }
            for (const key of sentEdits) {
                if (JSON.stringify(this.item[key]) !== JSON.stringify(body[key])) {
                    delete this.texts[key];
                }
            }
            this.drawAnswer();
        } catch (failure) {
            for (const key of sentEdits) {
                this.edited.add(key);
            }
            this.showFailure(failure);
        }
        settled();
    }

    // ---- drawing ----

    // Pressing a button leaves the field being typed in, which asks for the form again. An answer
    // drawn between the press and the release would replace the button and swallow the click, so
    // it waits for the release (the click runs first).
    holdPointer() {
        if (this.pointerHeld) {
            return;
        }
        this.pointerHeld = true;
        const release = () => {
            document.removeEventListener('pointerup', release, true);
            document.removeEventListener('pointercancel', release, true);
            this.pointerHeld = false;
            setTimeout(() => {
                if (this.drawWhenReleased && !this.pointerHeld) {
                    this.drawWhenReleased = false;
                    this.render();
                }
            }, 0);
        };
        document.addEventListener('pointerup', release, true);
        document.addEventListener('pointercancel', release, true);
    }

    drawAnswer() {
        if (this.pointerHeld) {
            this.drawWhenReleased = true;
        } else {
            this.render();
        }
    }

    render() {
        if (!this.alive) {
            return;
        }
        const focus = this.rememberFocus();
        const form = this.form;
        const title = form.header ? t(form.header) : '';
        const head = h('header.screen-head', h('h1.screen-title', title || '\u00a0'));
        const banner = this.message
            ? h('div.form-message.infobox.infobox-error', { role: 'alert' }, icon('fa-warning'), h('span', t(this.message)))
            : null;
        const body = h('div.form-body');
        let columns = null;
        let buttonsPlaced = false;
        for (const field of form.fields || []) {
            if (Array.isArray(field)) {
                if (!columns) {
                    columns = h('div.form-columns');
                    body.append(columns);
                }
                columns.append(h('div.form-column', field.map((inner) => this.renderField(inner))));
                continue;
            }
            columns = null;
            if (!buttonsPlaced && !form.buttons_after_children && CHILD_KINDS.includes(fieldKind(field))) {
                body.append(this.renderButtons());
                buttonsPlaced = true;
            }
            body.append(this.renderField(field));
        }
        if (!buttonsPlaced) {
            body.append(this.renderButtons());
        }
        this.element.replaceChildren(head, banner || '', body);
        this.element.classList.toggle('has-columns', (form.fields || []).some(Array.isArray));
        this.restoreFocus(focus);
    }

    rememberFocus() {
        const active = document.activeElement;
        if (!active || !this.element.contains(active) || !active.dataset.key) {
            return null;
        }
        return {
            key: active.dataset.key,
            start: active.selectionStart,
            end: active.selectionEnd,
            // A drop-down being searched keeps its search text and stays open.
            search: active.getAttribute('aria-expanded') === 'true' ? active.value : null,
        };
    }

    restoreFocus(focus) {
        if (!focus) {
            return;
        }
        const target = this.element.querySelector(`[data-key="${CSS.escape(focus.key)}"]`);
        if (target) {
            target.focus();
            if (focus.search !== null && target.getAttribute('role') === 'combobox') {
                target.value = focus.search;
                target.dispatchEvent(new Event('input'));
            }
            if (typeof focus.start === 'number' && typeof target.setSelectionRange === 'function') {
                try {
                    target.setSelectionRange(focus.start, focus.end);
                } catch {
                    // Not a text input.
                }
            }
        }
    }

    focusFirst() {
        const first = this.element.querySelector(
            '.form-body input:not([disabled]):not([type=hidden]), .form-body textarea:not([disabled])');
        if (first) {
            first.focus();
        }
    }

    renderField(field) {
        switch (fieldKind(field)) {
        case 'column':
            return h('div.form-column', field.map((inner) => this.renderField(inner)));
        case 'group':
            // One row: buttons side by side under the controls, other fields as they are.
            return h('div.field.field-group-row', h('span.field-label'), h('div.field-control.field-group',
                field.group.map((inner) => (fieldKind(inner) === 'button' ? this.actionButton(inner) : this.renderField(inner)))));
        case 'checkbox':
            return this.renderCheckbox(field);
        case 'heading':
            return h('h2.form-heading', { class: field.full_width ? 'full' : '' }, t(field.title, field._translation_args));
        case 'button':
            return this.renderActionButton(field);
        case 'language':
            return this.renderLanguage();
        case 'infobox':
            return this.renderInfobox(field);
        case 'defaults':
            return this.renderDefaults(field);
        case 'materials':
            return this.renderMaterials(field);
        case 'surcharges':
            return this.renderSurcharges(field);
        case 'value_modifier':
            return this.renderValueModifier(field);
        case 'smart':
            return this.renderChoice(field, true);
        case 'pricelists':
            return this.renderPricelists(field);
        default:
            if (field._read_only) {
                return this.renderReadOnly(field);
            }
            if (Array.isArray(field.options)) {
                return this.renderChoice(field, false);
            }
            return this.renderInput(field);
        }
    }

    // The row of one field: its label, the control, the hint and the error.
    row(field, control, controlId, extraClass = '') {
        const classes = ['field', extraClass];
        if (field.full_width) {
            classes.push('full');
        }
        if (field.stretch) {
            classes.push('stretch');
        }
        if (this.errors[field.k]) {
            classes.push('has-error');
        }
        return h('div', { class: classes.filter(Boolean).join(' '), 'data-field': field.k || null },
            h('label.field-label', { for: controlId || null },
                t(field.title, field._translation_args),
                field.required ? h('span.required', { title: t('{required_field}') }, ' *') : null),
            h('div.field-control', control,
                field.hint ? h('div.field-hint', t(field.hint)) : null,
                this.errors[field.k] ? h('div.field-error', { role: 'alert' }, t(this.errors[field.k])) : null));
    }

    displayValue(value) {
        if (value === null || value === undefined) {
            return '';
        }
        if (typeof value === 'number') {
            return this.app.formatNumber(value);
        }
        if (typeof value === 'boolean') {
            return value ? t('{Yes}') : t('{No}');
        }
        return String(value);
    }

    renderInput(field) {
        const key = field.k;
        const controlId = `f${nextControlId++}`;
        const numeric = field.number || field.integer;
        const shown = key in this.texts ? this.texts[key] : this.displayValue(this.item[key]);
        const multiline = field._multiline;
        const attributes = {
            id: controlId,
            'data-key': key,
            value: shown,
            placeholder: field.placeholder ? t(field.placeholder) : null,
            disabled: field.disabled,
            'aria-required': field.required ? 'true' : null,
            'aria-invalid': this.errors[key] ? 'true' : null,
            inputmode: field.integer ? 'numeric' : field.number ? 'decimal' : null,
            autocomplete: 'off',
            class: [numeric ? 'number' : '', field._bold ? 'bold' : '', field._italic ? 'italic' : '',
                field._small ? 'small' : '', field.datetime ? 'datetime' : ''].filter(Boolean).join(' '),
            oninput: (event) => {
                const text = event.target.value;
                if (numeric) {
                    this.texts[key] = text;
                    this.set(key, this.app.parseNumber(text, field.integer), false);
                } else {
                    this.set(key, text === '' ? null : text, false);
                }
            },
            onchange: () => this.refresh(),
        };
        if (key === '_password' || /password/i.test(key)) {
            attributes.type = 'password';
            attributes.autocomplete = 'new-password';
        } else if (!multiline) {
            attributes.type = 'text';
        }
        const control = multiline ? h('textarea', { ...attributes, rows: field.stretch ? 4 : 3 }) : h('input', attributes);
        return this.row(field, control, controlId);
    }

    renderReadOnly(field) {
        const value = this.item[field.k];
        const text = typeof value === 'string' ? t(value, field._translation_args) : this.displayValue(value);
        const classes = ['read-only', field._bold ? 'bold' : '', field._italic ? 'italic' : '', field._small ? 'small' : '',
            field._multiline ? 'multiline' : ''];
        return this.row(field, h('div', { class: classes.filter(Boolean).join(' '), 'data-value': field.k }, text || '\u00a0'));
    }

    renderCheckbox(field) {
        const controlId = `f${nextControlId++}`;
        const box = h('input', {
            type: 'checkbox', id: controlId, 'data-key': field.k, checked: this.item[field.k] === true,
            disabled: field.disabled,
            onchange: (event) => this.set(field.k, event.target.checked),
        });
        const classes = ['field', 'field-checkbox', field.full_width ? 'full' : ''];
        return h('div', { class: classes.filter(Boolean).join(' '), 'data-field': field.k },
            h('span.field-label'),
            h('div.field-control',
                h('label.checkbox', { for: controlId }, box, h('span', t(field.label))),
                field.hint ? h('div.field-hint', t(field.hint)) : null,
                this.errors[field.k] ? h('div.field-error', { role: 'alert' }, t(this.errors[field.k])) : null));
    }

    renderChoice(field, smart) {
        const controlId = `f${nextControlId++}`;
        const combo = comboBox({
            options: field.options,
            value: this.item[field.k],
            required: field.required,
            disabled: field.disabled,
            id: controlId,
            label: t(field.title),
            onChange: (value) => this.set(field.k, value),
        });
        combo.input.dataset.key = field.k;
        let control = combo;
        if (field.quickadd_path && !field.disabled) {
            control = h('div.with-addon', combo, h('button.btn.addon', {
                type: 'button', title: t('{Add record}'), 'aria-label': t('{Add record}'),
                onclick: () => this.quickAdd(field),
            }, icon('fa-plus')));
        }
        return this.row(field, control, controlId, smart ? 'field-smart' : 'field-choice');
    }

    // The form of the quick-add path in a pop-up; the new record becomes the field's value.
    async quickAdd(field) {
        const screen = screenOfRoute(field.quickadd_path, null);
        if (!screen.form) {
            return;
        }
        const answer = await this.app.openDialog(screen);
        if (answer && answer.id !== undefined && answer.id !== null) {
            this.set(field.k, answer.id);
        }
    }

    renderActionButton(field) {
        return h('div.field.field-button', { class: field.full_width ? 'full' : '' },
            h('span.field-label'), h('div.field-control', this.actionButton(field)));
    }

    actionButton(field) {
        return h('button.btn.secondary', {
            type: 'button', disabled: field.disabled, 'data-action': field._action,
            onclick: () => this.action(field._action, field.k),
        }, t(field.button_label));
    }

    action(name, key) {
        if (key) {
            this.refresh({ [key]: name });
        } else {
            this.refresh({ _action: name });
        }
    }

    renderLanguage() {
        const controlId = `f${nextControlId++}`;
        const select = h('select', {
            id: controlId, 'data-key': 'lang',
            onchange: (event) => this.set('lang', event.target.value, false),
        }, LANGUAGES.map((code) => h('option', { value: code, selected: this.item.lang === code ? true : null }, t(`{language_${code}}`))));
        return this.row({ title: '{Language}', k: 'lang' }, select, controlId);
    }

    renderInfobox(field) {
        if (!field.text) {
            // A box whose condition does not hold comes with an empty text.
            return '';
        }
        const level = INFOBOX_LEVELS.includes(field.level) ? field.level : 'info';
        const iconName = level === 'warning' || level === 'error' ? 'fa-warning' : level === 'success' ? 'fa-check' : 'fa-info';
        const text = h('span', t(field.text, field._translation_args));
        const box = h(`div.infobox.infobox-${level}`, { class: field.full_width ? 'full' : '', role: level === 'error' ? 'alert' : 'note' },
            icon(iconName), text);
        if (field.route) {
            const screen = screenOfRoute(field.route, null);
            return h('a.infobox-link', { href: hashOf(screen), class: field.full_width ? 'full' : '' }, box);
        }
        return box;
    }

    renderDefaults(field) {
        const controlId = `f${nextControlId++}`;
        const combo = comboBox({
            options: field.options,
            value: this.item[field.k],
            id: controlId,
            label: t(field.title),
            onChange: (value) => this.set(field.k, value),
        });
        combo.input.dataset.key = field.k;
        const apply = h('button.btn.secondary.addon', {
            type: 'button', 'data-action': 'apply', disabled: this.item[field.k] === null || this.item[field.k] === undefined,
            onclick: () => this.action('apply'),
        }, icon('fa-check'), t('{apply_defaults}'));
        return this.row(field, h('div.with-addon', combo, apply), controlId, 'field-defaults');
    }

    renderValueModifier(field) {
        const symbol = field._symbol !== undefined ? field._symbol : this.app.currencySymbol();
        const calculated = h('span.vm-calculated', { title: t('{calculated}') }, field._value_str || '');
        let modified = null;
        if (field._read_only) {
            if (field.k) {
                modified = h('span.vm-modified', field._modified_value_str || '');
            }
        } else if (field.k && Array.isArray(field.options)) {
            const combo = comboBox({ options: field.options, value: this.item[field.k], label: t(field.title), onChange: (value) => this.set(field.k, value) });
            combo.input.dataset.key = field.k;
            modified = combo;
        } else if (field.k) {
            const key = field.k;
            modified = h('span.vm-entry', h('input.number', {
                type: 'text', inputmode: 'decimal', 'data-key': key, autocomplete: 'off', 'aria-label': t(field.title),
                value: key in this.texts ? this.texts[key] : this.displayValue(this.item[key]),
                oninput: (event) => {
                    this.texts[key] = event.target.value;
                    this.set(key, this.app.parseNumber(event.target.value, false), false);
                },
                onchange: () => this.refresh(),
            }), symbol ? h('span.unit', symbol) : null);
        }
        return h('div.field.field-modifier', { class: [field.full_width ? 'full' : '', field._bold ? 'bold' : ''].join(' '), 'data-field': field.k || field.original_k || null },
            h('span.field-label', t(field.title)),
            h('div.field-control.vm', calculated, modified,
                this.errors[field.k] ? h('div.field-error', { role: 'alert' }, t(this.errors[field.k])) : null));
    }

    // The material lines of a recipe: one row per line and a blank row for a new one.
    renderMaterials(field) {
        const key = field.k;
        const lines = Array.isArray(field._materials) ? field._materials : [];
        this.item[key] = lines;
        const locked = Boolean(field._locked);
        const groups = Object.entries(field._all_materials || {}).map(([type, options]) => ({ group: `{${type}}`, options }));
        const allOptions = [{ id: null, title: null }, ...groups];
        const numberCell = (line, index, name, enabled = true) => {
            const cellKey = `${key}.${index}.${name}`;
            const value = cellKey in this.texts ? this.texts[cellKey] : this.displayValue(line[name]);
            if (locked) {
                return h('td.number', value);
            }
            return h('td', h('input.number', {
                type: 'text', inputmode: 'decimal', value, 'data-key': cellKey, autocomplete: 'off',
                disabled: !enabled, 'aria-label': t(`{line_${name}}`),
                oninput: (event) => {
                    this.texts[cellKey] = event.target.value;
                    line[name] = this.app.parseNumber(event.target.value, false);
                    this.edited.add(key);
                },
                onchange: () => {
                    delete this.texts[cellKey];
                    this.refresh();
                },
            }));
        };
        const rows = lines.map((line, index) => {
            const blank = line.material === undefined || line.material === null;
            const addition = line.type === 'Addition';
            let materialCell;
            if (locked) {
                const option = groups.flatMap((group) => group.options).find((candidate) => String(candidate.id) === String(line.material));
                materialCell = h('td', option ? t(option.title) : '');
            } else {
                const combo = comboBox({
                    options: allOptions,
                    value: line.material,
                    label: t('{Material}'),
                    placeholder: blank ? t('{add_material_line}') : '',
                    onChange: (value) => {
                        line.material = value;
                        this.edited.add(key);
                        this.refresh();
                    },
                });
                combo.input.dataset.key = `${key}.${index}.material`;
                materialCell = h('td.line-material', combo);
            }
            return h('tr', { class: blank ? 'blank-line' : '', 'data-line': index },
                materialCell,
                h('td.line-type', line.type ? t(`{${line.type}}`) : ''),
                numberCell(line, index, 'weight'),
                numberCell(line, index, 'delay'),
                numberCell(line, index, 'k_value', addition),
                numberCell(line, index, 'k_ratio', addition),
                h('td.line-remove', locked || blank ? null : h('button.btn.icon-only', {
                    type: 'button', title: t('{remove_line}'), 'aria-label': t('{remove_line}'),
                    onclick: () => {
                        lines.splice(index, 1);
                        this.edited.add(key);
                        this.refresh();
                    },
                }, icon('fa-trash text-danger'))));
        });
        const headers = ['{Material}', '{type}', '{line_weight}', '{line_delay}', '{K-value}', '{K-ratio}', ''];
        return h('div.field-lines', { class: field.full_width ? 'full' : '', 'data-field': key },
            locked ? h('div.infobox.infobox-info', icon('fa-lock'), h('span', t('{lines_locked}'))) : null,
            h('table.lines', h('thead', h('tr', headers.map((title) => h('th', t(title))))), h('tbody', rows)),
            this.errors[key] ? h('div.field-error', { role: 'alert' }, t(this.errors[key])) : null);
    }

    // Surcharge lines: each line picks a surcharge template and may carry an amount and a
    // percentage; the last, empty line adds one.
    renderSurcharges(field) {
        const key = field.k;
        const lines = Array.isArray(field._surcharges) ? field._surcharges : [];
        this.item[key] = lines;
        const templates = Array.isArray(field._all_surcharges) ? field._all_surcharges : [];
        const options = [{ id: null, title: null }, ...templates.map((template) => ({
            id: template.id, title: template.name !== undefined ? template.name : template.title,
        }))];
        const numberCell = (line, index, name) => {
            const cellKey = `${key}.${index}.${name}`;
            return h('td', h('input.number', {
                type: 'text', inputmode: 'decimal', 'data-key': cellKey, autocomplete: 'off', 'aria-label': t(`{${name}}`),
                value: cellKey in this.texts ? this.texts[cellKey] : this.displayValue(line[name]),
                oninput: (event) => {
                    this.texts[cellKey] = event.target.value;
                    line[name] = this.app.parseNumber(event.target.value, false);
                    this.edited.add(key);
                },
                onchange: () => {
                    delete this.texts[cellKey];
                    this.refresh();
                },
            }));
        };
        const rows = lines.map((line, index) => {
            const combo = comboBox({
                options, value: line.surcharge !== undefined ? line.surcharge : line.id, label: t('{Surcharges}'),
                onChange: (value) => {
                    const template = templates.find((candidate) => candidate.id === value) || {};
                    for (const name of Object.keys(line)) {
                        delete line[name];
                    }
                    Object.assign(line, template, { surcharge: value });
                    this.edited.add(key);
                    this.refresh();
                },
            });
            combo.input.dataset.key = `${key}.${index}.surcharge`;
            return h('tr', h('td.line-material', combo), numberCell(line, index, 'amount'), numberCell(line, index, 'percentage'),
                h('td.number', line._price_str || ''), h('td.number', line._price_total_str || ''));
        });
        return h('div.field-lines', { class: field.full_width ? 'full' : '', 'data-field': key },
            h('table.lines', h('thead', h('tr', ['{Surcharges}', '{amount}', '{percentage}', '{price}', '{total}'].map((title) => h('th', t(title))))),
                h('tbody', rows)));
    }

    // The price matrix: price lists as columns, recipes or materials as rows; columns can be
    // added, renamed and deleted, and everything is saved at once.
    renderPricelists(field) {
        const key = field.k;
        const matrix = this.item[key] && typeof this.item[key] === 'object' ? this.item[key] : field._pricelists || {};
        if (!this.item[key] || typeof this.item[key] !== 'object') {
            this.item[key] = JSON.parse(JSON.stringify(matrix));
        }
        const value = this.item[key];
        value.pricelists = value.pricelists || [];
        value.rows = value.rows || [];
        value.deleted_pricelist_ids = value.deleted_pricelist_ids || [];
        const columnKey = (list) => (list._new ? list._tmp_id : list.id === null ? 'null' : String(list.id));
        const head = h('tr', h('th', t(value.row_header || '')), value.pricelists.map((list, index) => h('th',
            list.id === null && !list._new
                ? t(list.name)
                : h('span.matrix-head',
                    h('input', {
                        type: 'text', value: list.name || '', 'data-key': `${key}.pricelist.${index}`, 'aria-label': t('{name}'),
                        oninput: (event) => {
                            list.name = event.target.value;
                            this.edited.add(key);
                        },
                    }),
                    h('button.btn.icon-only', {
                        type: 'button', title: t('{Delete record}'),
                        onclick: () => {
                            if (!list._new) {
                                value.deleted_pricelist_ids.push(list.id);
                            }
                            value.pricelists.splice(index, 1);
                            this.edited.add(key);
                            this.render();
                        },
                    }, icon('fa-trash text-danger'))))),
        h('th', h('button.btn.secondary', {
            type: 'button',
            onclick: () => {
                const temporary = `new${Date.now()}`;
                value.pricelists.push({ id: null, name: '', _new: true, _tmp_id: temporary });
                this.edited.add(key);
                this.render();
            },
        }, icon('fa-plus'), t('{Add record}'))));
        const body = value.rows.map((row, rowIndex) => h('tr', h('th.row-name', row.row_name || ''),
            value.pricelists.map((list) => {
                const column = columnKey(list);
                row.prices = row.prices || {};
                const cellKey = `${key}.${rowIndex}.${column}`;
                return h('td', h('input.number', {
                    type: 'text', inputmode: 'decimal', 'data-key': cellKey, autocomplete: 'off',
                    value: cellKey in this.texts ? this.texts[cellKey] : this.displayValue(row.prices[column]),
                    oninput: (event) => {
                        this.texts[cellKey] = event.target.value;
                        row.prices[column] = this.app.parseNumber(event.target.value, false);
                        this.edited.add(key);
                    },
                }));
            }), h('td')));
        return h('div.field-lines.matrix', { class: field.full_width ? 'full' : '', 'data-field': key },
            h('table.lines', h('thead', head), h('tbody', body)));
    }

    renderButtons() {
        const bar = h('div.form-buttons');
        for (const button of this.form.buttons || []) {
            if (button.type === 'export') {
                for (const format of ['csv', 'tsv']) {
                    bar.append(h('button.btn', { type: 'button', 'data-export': format, onclick: () => this.exportTo(button.url, format) },
                        icon('fa-file-csv'), format.toUpperCase()));
                }
                continue;
            }
            const primary = !button.secondary && (button.callbacks || []).includes('submit');
            bar.append(h(`button.btn${primary ? '.primary' : ''}${button.secondary ? '.secondary' : ''}`, {
                type: 'button', disabled: this.busy, 'data-url': button.url || null,
                onclick: () => this.run(button),
            }, button.icon ? icon(button.icon) : null, t(button.text)));
        }
        return bar;
    }

    // ---- buttons and their steps ----

    primaryButton() {
        return (this.form.buttons || []).find((button) => button.type !== 'export' && !button.secondary &&
            (button.callbacks || []).includes('submit'));
    }

    onKey(event) {
        if (event.defaultPrevented || event.isComposing) {
            return;
        }
        const target = event.target;
        if (event.key === 'Enter' && target.tagName !== 'BUTTON' &&
            (target.tagName !== 'TEXTAREA' || event.ctrlKey) && target.tagName !== 'SELECT') {
            const button = this.primaryButton();
            if (button) {
                event.preventDefault();
                // A number typed but not yet left is in the item already (input events).
                this.run(button);
            }
        } else if (event.key === 'Escape' && !this.dialog) {
            event.preventDefault();
            this.back();
        }
    }

    async run(button, isPopupButton = false) {
        if (this.busy) {
            return;
        }
        const steps = button.callbacks || [];
        const known = isPopupButton ? POPUP_BUTTON_STEPS : FORM_BUTTON_STEPS;
        for (const step of steps) {
            if (!known.includes(step)) {
                console.error(`unknown button step ${step}`);
            }
        }
        for (const step of steps) {
            switch (step) {
            case 'submit':
                if (this.form.confirmation_popup && !isPopupButton) {
                    await this.askPopup(this.form.confirmation_popup);
                    return;
                }
                if (!this.checkRequired()) {
                    return;
                }
                if (!(await this.submit(button.url, button.data || {}))) {
                    return;
                }
                break;
            case 'confirm':
                if (!(await this.submit(button.url, button.data || {}))) {
                    return;
                }
                break;
            case 'back':
                this.back();
                break;
            case 'clear':
                await this.clear();
                break;
            case 'cancel':
                break;
            case 'print':
                if (this.lastAnswer && this.lastAnswer._print_url) {
                    window.open(routeUrl(this.lastAnswer._print_url).href, '_blank');
                }
                break;
            case 'expeditions_redirects':
                this.expeditionRedirects();
                break;
            default:
                break;
            }
        }
    }

    async askPopup(popup) {
        let chosen = null;
        await modal((close) => h('div.dialog',
            h('h2.dialog-title', t(popup.title)),
            Array.isArray(popup.subtitle_items) && popup.subtitle_items.length
                ? h('ul.dialog-items', popup.subtitle_items.map((item) => h('li', t(item)))) : null,
            h('div.dialog-buttons', (popup.buttons || []).map((button) => h(
                `button.btn${button.secondary ? '.secondary' : '.primary'}`,
                { type: 'button', onclick: () => { chosen = button; close(); } },
                button.icon ? icon(button.icon) : null, t(button.text))))), { label: t(popup.title) });
        if (chosen) {
            await this.run(chosen, true);
        }
    }

    // Required fields left empty are marked before anything is sent.
    checkRequired() {
        const missing = this.fields().filter((field) => {
            if (!field.required || !field.k || field._read_only || field.disabled) {
                return false;
            }
            const value = this.item[field.k];
            return value === null || value === undefined || (typeof value === 'string' && value.trim() === '');
        }).map((field) => field.k);
        if (missing.length === 0) {
            return true;
        }
        for (const key of missing) {
            this.errors[key] = '{required_field}';
        }
        this.message = '{fill_required_fields}';
        this.render();
        const first = this.element.querySelector(`[data-key="${CSS.escape(missing[0])}"]`);
        if (first) {
            first.focus();
        }
        return false;
    }

    // Sends the values to `url`; answers whether it went through.
    async submit(url, data) {
        if (!url) {
            return true;
        }
        const values = { ...this.item, ...data };
        if (url.startsWith('add/')) {
            delete values.id;
        }
        this.busy = true;
        this.message = null;
        this.errors = {};
        this.render();
        try {
            let answer;
            if (this.form.submit_method === 'get') {
                window.open(routeUrl(url, queryOf(values)).href, '_blank');
                answer = {};
            } else {
                answer = await post(url, values);
            }
            this.lastAnswer = answer || {};
            this.busy = false;
            if (this.lastAnswer.message) {
                toast(this.lastAnswer.message, 'success');
            }
            return true;
        } catch (failure) {
            this.busy = false;
            this.showFailure(failure);
            return false;
        }
    }

    // A refused save: beside the field that the message names, else above the form.
    showFailure(failure) {
        const message = failure instanceof ApiError ? failure.message : String(failure.message || failure);
        if (failure instanceof ApiError && failure.status === 401) {
            return;
        }
        const key = this.fieldOfMessage(message);
        if (key) {
            this.errors[key] = message;
        }
        this.message = message;
        this.render();
        const target = key && this.element.querySelector(`[data-key="${CSS.escape(key)}"]`);
        if (target) {
            target.focus();
        }
    }

    // The key of the field that an error message is about: "Material.density=...: reason",
    // "UNIQUE constraint failed: Material.name", "Value of density must be ...".
    fieldOfMessage(message) {
        const keys = this.fields().map((field) => field.k).filter(Boolean);
        const qualified = /\b[A-Z][A-Za-z]*\.([a-z_][a-z0-9_]*)\b/g;
        for (const match of message.matchAll(qualified)) {
            if (keys.includes(match[1])) {
                return match[1];
            }
        }
        let best = null;
        let bestAt = Infinity;
        for (const key of keys) {
            const at = message.search(new RegExp(`(^|[^A-Za-z0-9_])${key.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}($|[^A-Za-z0-9_])`));
            if (at >= 0 && at < bestAt) {
                best = key;
                bestAt = at;
            }
        }
        return best;
    }

    back() {
        if (this.dialog) {
            this.dialog.close(this.lastAnswer);
            return;
        }
        this.app.back(this.name);
    }

    async clear() {
        if (this.dialog) {
            return;
        }
        this.id = 0;
        this.copy = false;
        this.preset = null;
        this.texts = {};
        this.errors = {};
        this.message = null;
        await this.load();
    }

    expeditionRedirects() {
        const answer = this.lastAnswer || {};
        if (this.item.add_pump_order && answer.order_id) {
            this.app.openScreen({ form: 'PumpOrder' }, {
                item: {
                    _from_expedition: answer.order_id,
                    _pending_taxdocument_payment_type: answer._pending_taxdocument_payment_type ?? null,
                    _pending_taxdocument_order_id: answer.order_id,
                },
            });
        }
    }

    exportTo(url, format) {
        const query = queryOf(this.item);
        query.push(['export_format', format]);
        window.open(routeUrl(url, query).href, '_blank');
    }
}

// The plain values of an item as query parameters (the "get" forms and exports).
function queryOf(item) {
    const query = [];
    for (const [name, value] of Object.entries(item)) {
        if (value === null || value === undefined || typeof value === 'object') {
            continue;
        }
        query.push([name, String(value)]);
    }
    return query;
}
