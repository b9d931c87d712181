// A list screen: the server's list form (/select) gives the columns, row actions and what the
// list offers (adding, search, hidden rows); the application adds ordering by a click on a
// header (the server remembers it), filter fields in the grammar of the server's filter_by
// ("==", "!=", ">=", "<=", ">", "<", ":isnull:"), period buttons for lists with a time column,
// and paging. The state of each list survives a visit to a record's form.
import { ApiError, call, post, routeUrl } from './api.js';
import { checkRecords, listRecords, ROW_CALLBACKS } from './attributes.js';
import { h, icon } from './dom.js';
import { currentLanguage, t } from './i18n.js';
import { hashOf, screenOfRoute } from './routes.js';
import { ask, toast } from './ui.js';

const OPERATORS = ['==', '!=', '>=', '<=', '>', '<', ':isnull:'];
const PAGE_SIZES = [25, 50, 100];
const PERIODS = ['this_day', 'this_week', 'this_month', 'this_year', 'last_day', 'last_week', 'last_month', 'last_year'];

const savedStates = new Map();

export class ListView {
    constructor(app, screen, title) {
        this.app = app;
        this.model = screen.list;
        this.title = title || `{${this.model}}`;
        this.state = savedStates.get(this.model) || {
            query: '', page: 1, pageSize: 25, showHidden: false, filters: {}, period: null, orderBy: null,
        };
        savedStates.set(this.model, this.state);
        this.answer = null;
        this.error = null;
        this.filterError = null;
        this.selected = 0;
        this.sequence = 0;
        this.alive = true;
        this.element = h('section.screen.list-screen', { 'data-list': this.model });
        this.element.addEventListener('keydown', (event) => this.onKey(event));
    }

    destroy() {
        this.alive = false;
    }

    // The condition of one filter field: "8" means "== 8", ">=8" and ":isnull:true" as typed.
    static condition(column, text) {
        const value = String(text).trim();
        if (!value) {
            return null;
        }
        const operator = OPERATORS.find((candidate) => value.startsWith(candidate));
        return operator ? `${column}${operator}${value.slice(operator.length).trim()}` : `${column}==${value}`;
    }

    query(orderBy) {
        const query = [['page', String(this.state.page)], ['page_size', String(this.state.pageSize)]];
        if (this.state.query.trim()) {
            query.push(['query', this.state.query.trim()]);
        }
        if (this.state.showHidden) {
            query.push(['show_hidden', 'true']);
        }
        for (const [column, text] of Object.entries(this.state.filters)) {
            const condition = ListView.condition(column, text);
            if (condition) {
                query.push(['filter_by', condition]);
            }
        }
        const period = this.periodRange();
        if (period) {
            query.push(['filter_by', `${period.column}>=${period.since}`]);
            query.push(['filter_by', `${period.column}<=${period.until}`]);
        }
        if (orderBy !== undefined) {
            query.push(['order_by', orderBy]);
        }
        return query;
    }

    async load(orderBy) {
        const sequence = ++this.sequence;
        this.element.classList.add('loading');
        // Marks the list as waiting for its answer (tests wait for the mark to go).
        this.element.dataset.pending = 'true';
        try {
            const answer = await call('GET', `select/${this.model}`, { query: this.query(orderBy) });
            if (!this.alive || sequence !== this.sequence) {
                return;
            }
            this.answer = answer;
            this.error = null;
            this.filterError = null;
            checkRecords(listRecords(answer.form || {}, answer.pagination));
            if (answer.pagination) {
                this.state.page = answer.pagination.page;
            }
            this.selected = Math.min(this.selected, Math.max(0, (answer.data || []).length - 1));
        } catch (failure) {
            if (!this.alive || sequence !== this.sequence) {
                return;
            }
            if (this.answer && failure instanceof ApiError && failure.status !== 401 && failure.status !== 404) {
                // A filter the server cannot read: the list stays, the message goes beside the filters.
                this.filterError = failure.message;
            } else {
                this.error = failure;
            }
        }
        this.element.classList.remove('loading');
        this.render();
        delete this.element.dataset.pending;
    }

    timeColumn() {
        const columns = (this.answer && this.answer.form && this.answer.form.columns) || [];
        const column = columns.find((candidate) => /_human$/.test(candidate.k) && candidate.order_by && !candidate.order_by.startsWith('_'));
        return column ? column.order_by.replace(/^!/, '') : null;
    }

    periodRange() {
        const column = this.timeColumn();
        if (!column || !this.state.period) {
            return null;
        }
        const [era, unit] = this.state.period.split('_');
        const now = new Date();
        let since;
        let until;
        if (unit === 'day') {
            since = new Date(now.getFullYear(), now.getMonth(), now.getDate() - (era === 'last' ? 1 : 0));
            until = new Date(since.getFullYear(), since.getMonth(), since.getDate() + 1);
        } else if (unit === 'week') {
            const monday = now.getDate() - ((now.getDay() + 6) % 7);
            since = new Date(now.getFullYear(), now.getMonth(), monday - (era === 'last' ? 7 : 0));
            until = new Date(since.getFullYear(), since.getMonth(), since.getDate() + 7);
        } else if (unit === 'month') {
            since = new Date(now.getFullYear(), now.getMonth() - (era === 'last' ? 1 : 0), 1);
            until = new Date(since.getFullYear(), since.getMonth() + 1, 1);
        } else {
            since = new Date(now.getFullYear() - (era === 'last' ? 1 : 0), 0, 1);
            until = new Date(since.getFullYear() + 1, 0, 1);
        }
        return { column, since: Math.floor(since.getTime() / 1000), until: Math.floor(until.getTime() / 1000) - 1 };
    }

    // ---- drawing ----

    render() {
        if (!this.alive) {
            return;
        }
        const focusKey = document.activeElement && this.element.contains(document.activeElement)
            ? document.activeElement.dataset.key : null;
        const head = h('header.screen-head', h('h1.screen-title', t(this.title)));
        if (this.error) {
            const notHere = this.error instanceof ApiError && this.error.status === 404;
            this.element.replaceChildren(head, h('div.infobox.infobox-warning', { role: 'alert' }, icon('fa-warning'),
                h('span', notHere ? t('{screen_not_available}') + ' (' + t(this.error.message) + ')' : t(this.error.message))));
            return;
        }
        if (!this.answer) {
            this.element.replaceChildren(head, h('div.list-placeholder'));
            return;
        }
        const form = this.answer.form || {};
        const rows = this.answer.data || [];
        const toolbar = h('div.list-toolbar',
            form.searchable ? h('div.search', icon('fa-search'), h('input', {
                type: 'search', 'data-key': 'search', value: this.state.query, placeholder: t('{Search}'),
                'aria-label': t('{Search}'), autocomplete: 'off',
                oninput: (event) => {
                    this.state.query = event.target.value;
                    this.state.page = 1;
                    clearTimeout(this.searchTimer);
                    this.searchTimer = setTimeout(() => this.load(), 200);
                },
            })) : null,
            this.timeColumn() ? h('div.periods', { role: 'group', 'aria-label': t('{Period}') },
                [null, ...PERIODS].map((period) => h('button.btn.small', {
                    type: 'button', class: this.state.period === period ? 'active' : '', 'data-period': period || 'all',
                    onclick: () => {
                        this.state.period = period;
                        this.state.page = 1;
                        this.load();
                    },
                }, t(period ? `{${period}}` : '{all}')))) : null,
            h('span.spacer'),
            form.hideable ? h('label.checkbox.show-hidden', h('input', {
                type: 'checkbox', 'data-key': 'show_hidden', checked: this.state.showHidden,
                onchange: (event) => {
                    this.state.showHidden = event.target.checked;
                    this.state.page = 1;
                    this.load();
                },
            }), h('span', t('{Show hidden}'))) : null,
            form.add_button ? h('a.btn.primary', { href: hashOf({ form: this.model }), 'data-add': 'true' }, icon('fa-plus'), t('{Add record}')) : null);

        const order = form.order_by || form.order_by_default || '';
        const columns = form.columns || [];
        const actions = form.actions || [];
        const headerRow = h('tr', columns.map((column) => {
            const sortable = Boolean(column.order_by);
            const ascending = order === column.order_by;
            const descending = order === `!${column.order_by}`;
            return h('th', {
                class: [column.align ? `align-${column.align}` : '', sortable ? 'sortable' : ''].join(' '),
                'aria-sort': ascending ? 'ascending' : descending ? 'descending' : null,
            }, sortable ? h('button.sort', {
                type: 'button', 'data-order': column.order_by,
                onclick: () => this.load(ascending ? `!${column.order_by}` : column.order_by),
            }, t(column.title), ascending ? icon('fa-sort-up') : descending ? icon('fa-sort-down') : null) : t(column.title));
        }), actions.length ? h('th.actions-head') : null);
        const filterRow = h('tr.filters', columns.map((column) => {
            const filterable = column.order_by && !/_human$/.test(column.k) && !column.order_by.startsWith('_');
            return h('th', filterable ? h('input', {
                type: 'text', 'data-key': `filter.${column.order_by}`, 'data-filter': column.order_by,
                value: this.state.filters[column.order_by] || '', placeholder: '=, >, <',
                'aria-label': `${t('{Filter}')}: ${t(column.title)}`, autocomplete: 'off',
                // What is typed is kept at once, so that a list drawn again shows it.
                oninput: (event) => {
                    this.state.filters[column.order_by] = event.target.value;
                },
                onkeydown: (event) => {
                    if (event.key === 'Enter') {
                        event.preventDefault();
                        this.state.filters[column.order_by] = event.target.value;
                        this.state.page = 1;
                        this.load();
                    }
                },
                onchange: (event) => {
                    this.state.filters[column.order_by] = event.target.value;
                    this.state.page = 1;
                    this.load();
                },
            }) : null);
        }), actions.length ? h('th') : null);

        const body = h('tbody', rows.map((row, index) => this.renderRow(row, index, columns, actions)));
        if (rows.length === 0) {
            body.append(h('tr.empty', h('td', { colspan: columns.length + 1 }, t('{nothing_found}'))));
        }
        const table = h('div.table-wrap', h('table.data', h('thead', headerRow, filterRow), body));
        const pager = this.renderPager();
        this.element.replaceChildren(head, toolbar,
            this.filterError ? h('div.infobox.infobox-error', { role: 'alert' }, icon('fa-warning'), h('span', t(this.filterError))) : '',
            table, pager);
        if (focusKey) {
            const target = this.element.querySelector(`[data-key="${CSS.escape(focusKey)}"]`);
            if (target) {
                target.focus();
            }
        }
    }

    renderRow(row, index, columns, actions) {
        const editAction = actions.find((action) => action.route && /\.detail$/.test(action.route));
        const tr = h('tr', {
            class: [row.hidden ? 'is-hidden' : '', index === this.selected ? 'selected' : ''].join(' '),
            'data-id': row.id, tabindex: '-1',
            onclick: (event) => {
                this.selected = index;
                if (editAction && !event.target.closest('a, button')) {
                    this.app.go(hashOf(screenOfRoute(editAction.route, row)));
                }
            },
        });
        for (const column of columns) {
            const content = this.cellText(row[column.k]);
            tr.append(h('td', { class: column.align ? `align-${column.align}` : '' },
                column.route ? h('a', { href: hashOf(screenOfRoute(column.route, row)) }, content) : content));
        }
        if (actions.length) {
            tr.append(h('td.row-actions', actions.filter((action) => {
                if (!action.visible_if) {
                    return true;
                }
                const value = row[action.visible_if];
                return value !== null && value !== undefined && value !== false;
            }).map((action) => this.renderAction(action, row))));
        }
        return tr;
    }

    cellText(value) {
        if (value === null || value === undefined) {
            return '';
        }
        if (typeof value === 'boolean') {
            return value ? '\u2713' : '';
        }
        if (typeof value === 'number') {
            return this.app.formatNumber(value);
        }
        if (typeof value === 'object' && typeof value.text === 'string') {
            // A value drawn as an element, such as an order's status: {"element":
            // "i.small.bold.fas.fa-thumbs-up.text-success", "text": "{Finished}"}; the icon class
            // becomes the application's icon, the other classes style the text.
            const classes = String(value.element || '').split('.').slice(1);
            return h('span.cell-element', { class: classes.filter((name) => !name.startsWith('fa')).join(' ') },
                icon(classes.filter((name) => name.startsWith('fa-') || name.startsWith('text-')).join(' ')),
                t(value.text));
        }
        if (typeof value === 'object') {
            return '';
        }
        return t(String(value));
    }

    renderAction(action, row) {
        const name = t(action.name);
        const label = action.callback_name === 'hide' && row.hidden ? t('{Show record}') : name;
        if (action.route) {
            return h('a.btn.icon-only', { href: hashOf(screenOfRoute(action.route, row)), title: label, 'aria-label': label,
                'data-action': action.route }, icon(action.icon));
        }
        if (action.href) {
            const href = action.href.replace(/:([A-Za-z_][A-Za-z0-9_]*)/g, (whole, key) => (key === 'lang'
                ? currentLanguage() : encodeURIComponent(row[key] ?? '')));
            return h('a.btn.icon-only', { href: routeUrl(href).href, target: '_blank', title: label, 'aria-label': label }, icon(action.icon));
        }
        if (!ROW_CALLBACKS.includes(action.callback_name)) {
            console.error(`unknown row callback ${action.callback_name}`);
        }
        return h('button.btn.icon-only', {
            type: 'button', title: label, 'aria-label': label, 'data-action': action.callback_name,
            onclick: () => this.callback(action, row),
        }, icon(row.hidden && action.callback_name === 'hide' ? 'fa-eye' : action.icon));
    }

    async callback(action, row) {
        try {
            if (action.callback_name === 'delete') {
                const sure = await ask('{really_delete}', [this.rowTitle(row)], [
                    { text: '{go_back}', value: false, secondary: true, icon: 'fa-backward' },
                    { text: '{Delete record}', value: true, danger: true, primary: true, icon: 'fa-trash' },
                ]);
                if (!sure) {
                    return;
                }
                const answer = await post(`delete/${this.model}/${row.id}`);
                toast(answer && answer.message, 'success');
            } else if (action.callback_name === 'hide') {
                const answer = await post(`toggle_hidden/${this.model}/${row.id}`);
                toast(answer && answer.message ? answer.message : '{shown_again}', 'success');
            } else if (action.callback_name === 'cancelOrder') {
                const sure = await ask('{really_cancel_order}', [this.rowTitle(row)], [
                    { text: '{go_back}', value: false, secondary: true },
                    { text: '{cancel_order}', value: true, danger: true, primary: true },
                ]);
                if (!sure) {
                    return;
                }
                const answer = await post(`cancel_order/${row.id}`);
                toast(answer && answer.message, 'success');
            } else if (action.callback_name === 'editOrder') {
                this.app.go(hashOf({ form: 'NonModel_OrderDelivery', id: row.id }));
                return;
            } else if (action.callback_name === 'duplicateOrder') {
                this.app.openScreen({ form: 'NonModel_Expeditions' }, { item: { _action: 'load_instance', _id: row.id } });
                return;
            } else if (action.callback_name === 'deliverySheet') {
                window.open(routeUrl(`print/delivery_sheet/${row.id}?lang=${currentLanguage()}`).href, '_blank');
                return;
            } else if (action.callback_name === 'batchProtocol') {
                window.open(routeUrl(`print/batch_protocol/${row.id}?lang=${currentLanguage()}`).href, '_blank');
                return;
            }
        } catch (failure) {
            toast(failure.message, 'error');
        }
        await this.load();
    }

    rowTitle(row) {
        const columns = (this.answer.form && this.answer.form.columns) || [];
        const first = columns.map((column) => row[column.k]).find((value) => typeof value === 'string' && value);
        return first || `#${row.id}`;
    }

    renderPager() {
        const pagination = this.answer.pagination;
        if (!pagination) {
            return h('div.pager');
        }
        const pages = Math.max(1, Math.ceil(pagination.total_count / pagination.page_size));
        const goTo = (page) => {
            this.state.page = Math.min(Math.max(1, page), pages);
            this.load();
        };
        const first = (pagination.page - 1) * pagination.page_size + 1;
        const last = Math.min(pagination.total_count, pagination.page * pagination.page_size);
        return h('nav.pager', { 'aria-label': t('{Pages}') },
            h('span.pager-count', pagination.total_count
                ? t('{rows_shown}', { __first: first, __last: last, __total: pagination.total_count }) : ''),
            h('span.spacer'),
            h('button.btn.small', { type: 'button', 'data-page': 'previous', disabled: pagination.page <= 1, onclick: () => goTo(pagination.page - 1), 'aria-label': t('{Previous page}') }, icon('fa-chevron-left')),
            h('span.pager-page', t('{page_of}', { __page: pagination.page, __pages: pages })),
            h('button.btn.small', { type: 'button', 'data-page': 'next', disabled: pagination.page >= pages, onclick: () => goTo(pagination.page + 1), 'aria-label': t('{Next page}') }, icon('fa-chevron-right')),
            h('select.page-size', {
                'aria-label': t('{Rows per page}'),
                onchange: (event) => {
                    this.state.pageSize = Number(event.target.value);
                    this.state.page = 1;
                    this.load();
                },
            }, PAGE_SIZES.map((size) => h('option', { value: size, selected: size === pagination.page_size ? true : null }, String(size)))));
    }

    // Arrows move through the rows, Enter opens the chosen one; PageUp and PageDown turn pages.
    onKey(event) {
        const rows = this.answer ? this.answer.data || [] : [];
        const inField = ['INPUT', 'TEXTAREA', 'SELECT'].includes(event.target.tagName) && event.target.type !== 'checkbox';
        if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            if (!rows.length || (inField && event.target.dataset.key !== 'search')) {
                return;
            }
            event.preventDefault();
            this.selected = Math.min(rows.length - 1, Math.max(0, this.selected + (event.key === 'ArrowDown' ? 1 : -1)));
            this.markSelected();
        } else if (event.key === 'Enter' && !inField && rows[this.selected] && event.target.tagName !== 'BUTTON' && event.target.tagName !== 'A') {
            const actions = (this.answer.form && this.answer.form.actions) || [];
            const edit = actions.find((action) => action.route && /\.detail$/.test(action.route));
            if (edit) {
                event.preventDefault();
                this.app.go(hashOf(screenOfRoute(edit.route, rows[this.selected])));
            }
        } else if ((event.key === 'PageDown' || event.key === 'PageUp') && this.answer.pagination) {
            event.preventDefault();
            const button = this.element.querySelector(`[data-page="${event.key === 'PageDown' ? 'next' : 'previous'}"]`);
            if (button && !button.disabled) {
                button.click();
            }
        }
    }

    markSelected() {
        const rows = this.element.querySelectorAll('tbody tr[data-id]');
        rows.forEach((row, index) => row.classList.toggle('selected', index === this.selected));
        const current = rows[this.selected];
        if (current) {
            current.scrollIntoView({ block: 'nearest' });
            current.focus();
        }
    }
}
