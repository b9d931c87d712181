// The one list of what the server's form, list and menu records can carry, and what this
// application draws of them. The renderers pick a field's kind here, and every record they draw
// is checked against this list: a key that is not in it is reported (console and
// window.qelUnknownAttributes), because a key that the application does not know is a key that
// it does not draw. The browser tests fail on any such report and check the records the server
// sends against the same list.

// Field kinds in the order in which the marker keys are tested; the regular field has none.
export const FIELD_KINDS = [
    { kind: 'group', marker: 'group', keys: ['group'] },
    { kind: 'checkbox', marker: '_bool', keys: ['_bool', 'k', 'label', 'hint', 'full_width', 'disabled'] },
    { kind: 'heading', marker: '_header', keys: ['_header', 'title', 'full_width', '_translation_args'] },
    { kind: 'button', marker: '_button', keys: ['_button', '_action', 'button_label', 'disabled', 'k', 'full_width'] },
    { kind: 'language', marker: '_lang', keys: ['_lang'] },
    { kind: 'infobox', marker: '_infobox', keys: ['_infobox', 'text', 'level', 'full_width', 'route', '_translation_args'] },
    { kind: 'defaults', marker: '_field_defaults', keys: ['_field_defaults', 'k', 'title', 'options'] },
    { kind: 'surcharges', marker: '_surcharges', keys: ['_surcharges', 'k', '_all_surcharges', 'full_width'] },
    { kind: 'materials', marker: '_materials', keys: ['_materials', 'k', '_all_materials', '_locked', 'full_width'] },
    {
        kind: 'value_modifier', marker: '_value_modifier',
        keys: ['_value_modifier', 'title', 'full_width', 'k', 'original_k', '_symbol', '_bold', '_read_only',
            'options', '_value_str', '_modified_value_str'],
    },
    { kind: 'smart', marker: '_smart', keys: ['_smart', 'k', 'title', 'options', 'required', 'quickadd_path', 'hint', 'disabled'] },
    { kind: 'pricelists', marker: '_pricelists', keys: ['_pricelists', 'k', 'full_width'] },
    {
        kind: 'regular', marker: null,
        keys: ['k', 'title', 'placeholder', 'hint', 'required', 'disabled', 'number', 'integer', 'datetime',
            'stretch', 'full_width', 'options', 'quickadd_path', '_read_only', '_multiline', '_small', '_bold',
            '_italic', '_translation_args'],
    },
];

export const RECORD_KEYS = {
    form: ['fields', 'buttons', 'header', 'buttons_after_children', 'confirmation_popup', 'submit_method'],
    callback_button: ['type', 'text', 'icon', 'url', 'secondary', 'data', 'callbacks'],
    export_button: ['type', 'url'],
    confirmation_popup: ['title', 'subtitle_items', 'buttons'],
    option: ['id', 'title', 'attrs'],
    list_form: ['columns', 'actions', 'order_by_default', 'order_by', 'add_button', 'hideable', 'searchable'],
    column: ['k', 'title', 'order_by', 'align', 'route'],
    row_action: ['icon', 'name', 'route', 'href', 'callback_name', 'visible_if'],
    menu_entry: ['to', 'name', 'url', 'locked', 'quickadd_path'],
    submenu: ['name', 'children'],
    pagination: ['page', 'page_size', 'total_count'],
};

// The steps a button may list, and the row actions' callbacks, that the application performs.
export const FORM_BUTTON_STEPS = ['back', 'clear', 'submit', 'print', 'expeditions_redirects'];
export const POPUP_BUTTON_STEPS = ['back', 'clear', 'confirm', 'cancel'];
export const ROW_CALLBACKS = ['delete', 'hide', 'editOrder', 'duplicateOrder', 'cancelOrder', 'deliverySheet',
    'batchProtocol'];
export const INFOBOX_LEVELS = ['success', 'info', 'warning', 'error'];

export function fieldKind(field) {
    if (Array.isArray(field)) {
        return 'column';
    }
    for (const entry of FIELD_KINDS) {
        if (entry.marker !== null && field[entry.marker] !== undefined && field[entry.marker] !== false) {
            return entry.kind;
        }
    }
    return 'regular';
}

export function fieldKeys(kind) {
    const entry = FIELD_KINDS.find((candidate) => candidate.kind === kind);
    return entry ? entry.keys : [];
}

// The keys of `record` that the list does not know for a record of `type` (a field kind or a
// name of RECORD_KEYS).
export function unknownKeys(type, record) {
    if (record === null || typeof record !== 'object' || Array.isArray(record)) {
        return [];
    }
    const known = RECORD_KEYS[type] || fieldKeys(type);
    return Object.keys(record).filter((key) => !known.includes(key));
}

// Every record inside a /detail form, as [type, record] pairs (fields of columns and groups,
// buttons, the popup and its buttons, the options of choices).
export function formRecords(form) {
    const found = [['form', form]];
    const addButton = (button) => {
        found.push([button.type === 'export' ? 'export_button' : 'callback_button', button]);
    };
    const addOptions = (options) => {
        if (Array.isArray(options)) {
            options.forEach((option) => found.push(['option', option]));
        }
    };
    const addField = (field) => {
        const kind = fieldKind(field);
        if (kind === 'column') {
            field.forEach(addField);
            return;
        }
        found.push([kind, field]);
        if (kind === 'group') {
            field.group.forEach(addField);
        }
        addOptions(field.options);
        if (kind === 'materials' && field._all_materials) {
            Object.values(field._all_materials).forEach(addOptions);
        }
    };
    (form.fields || []).forEach(addField);
    (form.buttons || []).forEach(addButton);
    if (form.confirmation_popup) {
        found.push(['confirmation_popup', form.confirmation_popup]);
        (form.confirmation_popup.buttons || []).forEach(addButton);
    }
    return found;
}

// Every record of a /select answer's list form.
export function listRecords(listForm, pagination) {
    const found = [['list_form', listForm]];
    (listForm.columns || []).forEach((column) => found.push(['column', column]));
    (listForm.actions || []).forEach((action) => found.push(['row_action', action]));
    if (pagination) {
        found.push(['pagination', pagination]);
    }
    return found;
}

// Every entry of the /config menu.
export function menuRecords(menu) {
    const found = [];
    for (const item of menu || []) {
        if (Array.isArray(item.children)) {
            found.push(['submenu', item]);
            item.children.forEach((child) => found.push(['menu_entry', child]));
        } else {
            found.push(['menu_entry', item]);
        }
    }
    return found;
}

// Reports the unknown keys of the records; answers them as "type.key" texts.
export function checkRecords(records) {
    const problems = [];
    for (const [type, record] of records) {
        for (const key of unknownKeys(type, record)) {
            problems.push(`${type}.${key}`);
        }
    }
    if (problems.length > 0 && typeof window !== 'undefined') {
        window.qelUnknownAttributes = (window.qelUnknownAttributes || []).concat(problems);
        console.error('records carry attributes that the application does not draw: ' + problems.join(', '));
    }
    return problems;
}
