// The browser application of the dispatch server: the frame (menu, user, language), the
// screens chosen by the address after "#", and the login. It knows no table: menus, lists and
// forms are what the server describes (/config, /select, /detail).
import { ApiError, get, onUnauthorized, post } from './api.js';
import { checkRecords, menuRecords } from './attributes.js';
import { h, icon } from './dom.js';
import { FormView } from './form.js';
import { currentLanguage, LANGUAGES, setCaptions, setLanguage, t } from './i18n.js';
import { ListView } from './list.js';
import { hashOf, hashOfPath, parseHash, screenOfPath } from './routes.js';
import { modal, toast, topModal } from './ui.js';
import { comboBox } from './combo.js';

const USER_KEY = 'qeldispatch.user';

class App {
    constructor() {
        this.config = null;
        this.view = null;
        this.history = [];
        this.pendingItem = null;
        this.user = JSON.parse(sessionStorage.getItem(USER_KEY) || 'null');
        this.root = document.getElementById('app');
    }

    async start() {
        setLanguage(currentLanguage());
        onUnauthorized(() => {
            if (this.loginOn() && parseHash(location.hash).login !== true) {
                this.setUser(null);
                this.returnTo = location.hash;
                // A session that ended under a form (a restart of the server ends them all) keeps
                // what was typed: the form comes back with it after the login.
                if (this.view instanceof FormView && !this.view.dialog) {
                    this.resume = { hash: location.hash, item: { ...this.view.item } };
                }
                this.buildFrame();
                this.go('#/login');
            }
        });
        try {
            const [captions, config] = await Promise.all([get('captions'), get('config')]);
            setCaptions(captions);
            this.config = config;
        } catch (failure) {
            this.root.replaceChildren(h('div.fatal', { role: 'alert' }, icon('fa-warning'),
                `The dispatch server does not answer (${failure.message}). Reload the page when it runs again.`));
            return;
        }
        checkRecords(menuRecords(this.config.menu));
        this.buildFrame();
        window.addEventListener('hashchange', () => this.show());
        document.addEventListener('keydown', (event) => this.onKey(event));
        await this.show();
    }

    loginOn() {
        const setup = (this.config && this.config.setup) || {};
        const value = setup.module_login;
        return !(value === undefined || value === null || value === false || value === 0 || value === '' ||
            (Array.isArray(value) && value.length === 0) || (typeof value === 'object' && !Array.isArray(value) && Object.keys(value).length === 0));
    }

    setUser(user) {
        this.user = user;
        if (user) {
            sessionStorage.setItem(USER_KEY, JSON.stringify(user));
        } else {
            sessionStorage.removeItem(USER_KEY);
        }
    }

    async reloadConfig() {
        this.config = await get('config');
        checkRecords(menuRecords(this.config.menu));
        this.buildFrame();
    }

    // ---- numbers as people write them ----

    decimalComma() {
        const setupUser = (this.config && this.config.setup_user) || {};
        return setupUser.decimal_comma !== false;
    }

    formatNumber(value) {
        const text = String(value);
        return this.decimalComma() ? text.replace('.', ',') : text;
    }

    // A typed number: a comma or a point as the decimal mark, blanks ignored; empty is null;
    // text that is no number is kept, so that the server names the fault.
    parseNumber(text, integer) {
        const compact = String(text).replace(/\s+/g, '').replace(',', '.');
        if (compact === '') {
            return null;
        }
        const pattern = integer ? /^[-+]?\d+$/ : /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;
        return pattern.test(compact) ? Number(compact) : text;
    }

    currencySymbol() {
        const setupUser = (this.config && this.config.setup_user) || {};
        return setupUser.currency_symbol || '\u00a4';
    }

    // ---- frame ----

    buildFrame() {
        const nav = h('nav.menu', { 'aria-label': t('{Menu}') });
        // Nobody logged in: no menu, only the login page.
        const anonymous = this.loginOn() && !this.user;
        const current = location.hash || '#/';
        const entry = (item) => {
            const link = h('a.menu-entry', {
                href: hashOfPath(item.to), 'data-to': item.to,
                class: [item.locked ? 'locked' : '', hashOfPath(item.to) === current ? 'current' : ''].join(' '),
                onclick: (event) => {
                    if (item.url) {
                        event.preventDefault();
                        this.menuAction(item);
                    }
                },
            }, h('span', t(item.name)), item.locked ? icon('fa-lock', t('{table_locked}')) : null);
            if (!item.quickadd_path) {
                return h('div.menu-line', link);
            }
            return h('div.menu-line', link, h('a.menu-add', {
                href: hashOfPath(item.quickadd_path), title: t('{Add record}'), 'aria-label': `${t(item.name)}: ${t('{Add record}')}`,
            }, icon('fa-plus')));
        };
        for (const item of anonymous ? [] : this.config.menu || []) {
            if (Array.isArray(item.children)) {
                nav.append(h('div.menu-group', h('div.menu-group-title', t(item.name)), item.children.map(entry)));
            } else {
                nav.append(entry(item));
            }
        }
        const setupUser = this.config.setup_user || {};
        const brand = h('a.brand', { href: '#/' }, h('span.brand-mark', 'Q'),
            h('span.brand-text', h('strong', t('{app_title}')), h('small', setupUser.facility_name || setupUser.company_name || '')));
        const languages = h('div.languages', { role: 'group', 'aria-label': t('{Language}') }, LANGUAGES.map((code) => h('button.lang', {
            type: 'button', 'data-lang': code, class: code === currentLanguage() ? 'active' : '',
            'aria-pressed': code === currentLanguage() ? 'true' : 'false',
            onclick: () => this.switchLanguage(code),
        }, code.toUpperCase())));
        const userLine = this.loginOn() && this.user ? h('div.user', icon('fa-lock'), h('span', this.user.username)) : null;
        const side = h('aside.side', brand, nav, h('div.side-foot', userLine, languages));
        const main = h('main.main', { id: 'main', tabindex: '-1' });
        const oldMain = document.getElementById('main');
        this.root.replaceChildren(side, oldMain || main);
        this.root.classList.add('ready');
    }

    markCurrent() {
        const current = location.hash || '#/';
        for (const link of document.querySelectorAll('.menu-entry')) {
            link.classList.toggle('current', link.getAttribute('href') === current);
        }
    }

    async switchLanguage(code) {
        setLanguage(code);
        this.buildFrame();
        if (this.view) {
            this.view.render();
        } else {
            await this.show();
        }
    }

    async menuAction(item) {
        try {
            const answer = await post(item.url);
            if (item.url === 'logout') {
                this.setUser(null);
                await this.reloadConfig();
            }
            toast(answer && answer.message, 'success');
        } catch (failure) {
            toast(failure.message, 'error');
            return;
        }
        this.go(hashOfPath(item.to));
    }

    // ---- screens ----

    go(hash) {
        if (location.hash === hash) {
            this.show();
        } else {
            location.hash = hash;
        }
    }

    // A screen with starting values for its form (a copy of an order, a pump order after one).
    openScreen(screen, { item }) {
        this.pendingItem = item;
        this.go(hashOf(screen));
    }

    back(formName) {
        if (this.history.length > 1) {
            this.history.pop();
            this.go(this.history.pop());
            return;
        }
        this.go(formName && !formName.startsWith('NonModel_') && formName !== 'Setup' ? hashOf({ list: formName }) : '#/');
    }

    // The name of the menu entry that leads to the screen of `hash`.
    titleOf(hash) {
        const wanted = JSON.stringify(parseHash(hash));
        const find = (items) => {
            for (const item of items || []) {
                if (Array.isArray(item.children)) {
                    const inner = find(item.children);
                    if (inner) {
                        return inner;
                    }
                } else if (!item.url && JSON.stringify(screenOfPath(item.to)) === wanted) {
                    return item.name;
                }
            }
            return null;
        };
        return find(this.config.menu);
    }

    async show() {
        const hash = location.hash || '#/';
        let screen = parseHash(hash);
        if (this.loginOn() && !this.user && !screen.login) {
            this.returnTo = hash;
            this.go('#/login');
            return;
        }
        // The login page is no place to go back to.
        if (!screen.login && this.history[this.history.length - 1] !== hash) {
            this.history.push(hash);
            this.history = this.history.slice(-50);
        }
        while (topModal()) {
            topModal().remove();
        }
        if (this.view) {
            this.view.destroy();
        }
        this.markCurrent();
        const main = document.getElementById('main');
        main.classList.add('loading');
        let view;
        if (screen.login) {
            view = new LoginView(this);
        } else if (screen.list) {
            view = new ListView(this, screen, this.titleOf(hash));
        } else if (screen.form) {
            let item = this.pendingItem;
            this.pendingItem = null;
            if (this.resume && this.resume.hash === hash) {
                item = this.resume.item;
            }
            this.resume = null;
            view = new FormView(this, screen, { item });
        } else {
            view = new HomeView(this);
        }
        this.view = view;
        try {
            await view.load();
        } catch (failure) {
            if (view.alive === false) {
                return;
            }
            if (screen.home && failure instanceof ApiError && failure.status === 404) {
                view = new HomeView(this);
                this.view = view;
                await view.load();
            } else {
                view.render = () => view.element.replaceChildren(h('header.screen-head', h('h1.screen-title', t(this.titleOf(hash) || '') || '\u00a0')),
                    h('div.infobox.infobox-warning', { role: 'alert' }, icon('fa-warning'), h('span',
                        failure instanceof ApiError && failure.status === 404 ? `${t('{screen_not_available}')} (${t(failure.message)})` : t(failure.message))));
                view.render();
            }
        }
        if (this.view !== view) {
            return;
        }
        main.replaceChildren(view.element);
        main.classList.remove('loading');
        // A new screen starts in its first field (or its search box).
        const first = view.element.querySelector('[autofocus], .form-body input:not([disabled]), .form-body textarea:not([disabled]), .list-toolbar input[type=search], input');
        (first || main).focus();
    }

    // A form in a pop-up (quick-add); resolves with the save's answer, or nothing.
    openDialog(screen) {
        return modal((close) => {
            const view = new FormView(this, screen, { dialog: { close } });
            view.load().catch((failure) => {
                view.element.replaceChildren(h('div.infobox.infobox-error', icon('fa-warning'), h('span', t(failure.message))));
            });
            return view.element;
        }, { wide: true });
    }

    onKey(event) {
        // Alt+1..9 opens the n-th entry of the menu, for hands that stay on the keyboard.
        if (event.altKey && /^[1-9]$/.test(event.key)) {
            const links = document.querySelectorAll('.menu-entry');
            const link = links[Number(event.key) - 1];
            if (link) {
                event.preventDefault();
                link.click();
            }
        }
    }
}

// The start page: the menu's screens as tiles, until the expedition form is there.
class HomeView {
    constructor(app) {
        this.app = app;
        this.element = h('section.screen.home-screen');
    }

    async load() {
        this.render();
    }

    destroy() {
        this.alive = false;
    }

    render() {
        const tiles = [];
        for (const item of this.app.config.menu || []) {
            for (const entry of Array.isArray(item.children) ? item.children : [item]) {
                if (entry.url || entry.to === '/') {
                    continue;
                }
                tiles.push(h('a.tile', { href: hashOfPath(entry.to) },
                    h('span.tile-group', Array.isArray(item.children) ? t(item.name) : ''),
                    h('strong', t(entry.name))));
            }
        }
        const setupUser = this.app.config.setup_user || {};
        this.element.replaceChildren(
            h('header.screen-head', h('h1.screen-title', t('{app_title}'))),
            h('p.lead', setupUser.company_name ? `${setupUser.company_name}` : t('{app_welcome}')),
            h('div.tiles', tiles));
    }
}

// The login page: the user names from /select/User, the password, Enter logs in.
class LoginView {
    constructor(app) {
        this.app = app;
        this.element = h('section.screen.login-screen');
        this.users = [];
        this.username = null;
        this.password = '';
        this.error = null;
    }

    async load() {
        const answer = await get('select/User');
        this.users = (answer.data || []).map((user) => user.username).filter(Boolean);
        this.render();
    }

    destroy() {
        this.alive = false;
    }

    render() {
        const options = this.users.map((name) => ({ id: name, title: name }));
        const combo = comboBox({ options, value: this.username, id: 'login-user', label: t('{Username}'), onChange: (value) => {
            this.username = value;
            this.element.querySelector('#login-password').focus();
        } });
        combo.input.dataset.key = 'username';
        const password = h('input', { type: 'password', id: 'login-password', 'data-key': 'password', autocomplete: 'current-password',
            value: this.password, oninput: (event) => { this.password = event.target.value; } });
        const submit = async (event) => {
            event.preventDefault();
            await this.login();
        };
        this.element.replaceChildren(h('form.login-card', { onsubmit: submit },
            h('h1.screen-title', t('{Log in}')),
            h('div.field', h('label.field-label', { for: 'login-user' }, t('{Username}')), h('div.field-control', combo)),
            h('div.field', h('label.field-label', { for: 'login-password' }, t('{Password}')), h('div.field-control', password)),
            this.error ? h('div.infobox.infobox-error', { role: 'alert' }, icon('fa-warning'), h('span', t(this.error))) : null,
            h('div.form-buttons', h('button.btn.primary', { type: 'submit' }, icon('fa-sign-out'), t('{Log in}')))));
        if (!this.username) {
            combo.input.setAttribute('autofocus', '');
        } else {
            password.setAttribute('autofocus', '');
        }
    }

    async login() {
        try {
            const answer = await post('login', { username: this.username || '', password: this.password });
            this.app.setUser({ username: this.username, can_produce: answer.can_produce, user_locks: answer.user_locks });
            await this.app.reloadConfig();
            toast(answer.message, 'success');
            const target = this.app.returnTo && this.app.returnTo !== '#/login' ? this.app.returnTo : '#/';
            this.app.returnTo = null;
            this.app.go(target);
        } catch (failure) {
            this.password = '';
            this.error = failure.message;
            this.render();
            this.element.querySelector('#login-password').focus();
        }
    }
}

new App().start();
