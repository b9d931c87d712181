// Scenarios of the browser application, run by browser_e2e_test against a running server:
//   node app_test.mjs <server url> <artefacts folder> <login|plain|expedition>
// Headless Chromium from Debian's package, driven by playwright-core at 1366x768. Every step
// prints "ok <name>"; the first failure leaves failure.png in the artefacts folder and ends the
// run with exit code 1. Any error that the page logs fails the run, and so does any attribute
// that the server's records carry and the application does not know (static/app/attributes.js).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { formRecords, listRecords, menuRecords, unknownKeys } from '../../static/app/attributes.js';

const [baseUrl, artefacts, scenario] = process.argv.slice(2);
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-chromium-'));
// A fresh profile each run (playwright passes it to Chromium as --user-data-dir).
const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1366, height: 768 },
    locale: 'cs-CZ',
});
const page = context.pages()[0] || await context.newPage();
// Generous: a login hashes its password on purpose slowly, and the machine may be busy.
page.setDefaultTimeout(30000);
const pageErrors = [];
page.on('pageerror', (error) => pageErrors.push(`page error: ${error.message}`));
page.on('console', (message) => {
    // A refused request is logged by Chromium itself; the scenarios provoke some on purpose.
    if (message.type() === 'error' && !message.text().startsWith('Failed to load resource')) {
        pageErrors.push(`console: ${message.text()}`);
    }
});

let failed = false;
async function step(name, body) {
    if (failed) {
        return;
    }
    try {
        await body();
        assert.deepEqual(pageErrors, [], 'the page logged errors');
        console.log(`ok ${name}`);
    } catch (error) {
        failed = true;
        console.log(`FAILED ${name}\n${error.stack || error}`);
        await page.screenshot({ path: path.join(artefacts, 'failure.png') }).catch(() => {});
    }
}

async function shot(name) {
    await page.waitForTimeout(150);
    await page.screenshot({ path: path.join(artefacts, `${name}.png`) });
}

// ---- helpers ----

const main = page.locator('#main');
const title = () => main.locator('.screen-title').first();

// The server's JSON, asked with the browser's session.
async function api(method, route, body) {
    return page.evaluate(async ([m, r, b]) => {
        const response = await fetch(r, {
            method: m, credentials: 'same-origin',
            headers: b === undefined ? {} : { 'Content-Type': 'application/json' },
            body: b === undefined ? undefined : JSON.stringify(b),
        });
        return { status: response.status, body: await response.json().catch(() => null) };
    }, [method, route, body]);
}

// Runs `action` and waits for the answer of the route it causes.
async function answered(fragment, action) {
    const [response] = await Promise.all([
        page.waitForResponse((candidate) => candidate.url().includes(fragment)),
        action(),
    ]);
    // A form draws the answer of its request before it takes the mark away.
    await page.waitForFunction(() => !document.querySelector('#main [data-pending]'));
    return response;
}

// The start page: the dispatcher's expedition form.
function expeditionForm() {
    return main.locator('section.form-screen[data-form="NonModel_Expeditions"]');
}

async function openMenu(to) {
    await page.locator(`.menu-entry[data-to="${to}"]`).click();
}

async function listLoaded(model) {
    await main.locator(`section.list-screen[data-list="${model}"] table.data`).waitFor();
}

function field(key) {
    return main.locator(`[data-key="${key}"]`).first();
}

async function type(key, text) {
    await field(key).fill(text);
}

// Chooses the option of a searchable drop-down by typing part of its title.
async function choose(key, text) {
    const input = field(key);
    await input.click();
    await input.fill(text);
    await answered('/detail/', () => input.press('Enter'));
}

async function rowsText() {
    return main.locator('table.data tbody tr').allInnerTexts();
}

function fieldError(key) {
    return main.locator(`[data-field="${key}"] .field-error`);
}

// Every key of the records that the server sends for these routes is in the application's list.
async function checkAttributes(routes) {
    const problems = [];
    const menu = await api('GET', 'config');
    for (const [kind, record] of menuRecords(menu.body.menu)) {
        unknownKeys(kind, record).forEach((key) => problems.push(`config: ${kind}.${key}`));
    }
    for (const route of routes) {
        const answer = route.body ? await api('POST', route.path, route.body) : await api('GET', route.path);
        assert.equal(answer.status, 200, `${route.path}: ${JSON.stringify(answer.body)}`);
        const records = route.path.startsWith('select/')
            ? listRecords(answer.body.form, answer.body.pagination)
            : formRecords(answer.body.form);
        for (const [kind, record] of records) {
            unknownKeys(kind, record).forEach((key) => problems.push(`${route.path}: ${kind}.${key}`));
        }
    }
    assert.deepEqual(problems, [], 'attributes the application does not draw');
    assert.deepEqual(await page.evaluate(() => window.qelUnknownAttributes || []), []);
}

// ---- scenarios ----

async function loginScenario() {
    await step('an anonymous visitor is asked to log in', async () => {
        await page.goto(baseUrl);
        await page.waitForURL(/#\/login$/);
        await main.locator('.login-card').waitFor();
        await shot('login');
    });

    await step('a wrong password is refused with a message and the form stays', async () => {
        await page.locator('[data-key="username"]').fill('disp');
        await page.locator('[data-key="username"]').press('Enter');
        await expectFocused('password');
        await page.locator('[data-key="password"]').fill('wrong');
        await answered('/login', () => page.locator('[data-key="password"]').press('Enter'));
        await main.locator('.login-card .infobox-error').waitFor();
        assert.match(await main.locator('.login-card .infobox-error').innerText(), /přihlášení|Login failed|nepoda/i);
        assert.equal(await page.locator('[data-key="username"]').inputValue(), 'dispatcher');
    });

    await step('the right password logs in and shows the menu', async () => {
        await page.locator('[data-key="password"]').fill('secret');
        await answered('/config', () => page.locator('[data-key="password"]').press('Enter'));
        await page.waitForURL(/#\/$/);
        await page.locator('.menu-entry[data-to="/login"]').waitFor();
        await page.locator('.user', { hasText: 'dispatcher' }).waitFor();
    });

    await step('the language switch translates the frame and remembers the choice', async () => {
        await page.locator('.lang[data-lang="cs"]').click();
        await page.locator('.menu-entry[data-to="/materials"]', { hasText: 'Materiály' }).waitFor();
        await page.locator('.lang[data-lang="en"]').click();
        await page.locator('.menu-entry[data-to="/materials"]', { hasText: 'Materials' }).waitFor();
        await page.reload();
        await page.locator('.menu-entry[data-to="/materials"]', { hasText: 'Materials' }).waitFor();
        await shot('home');
    });

    await step('every entry of the menu opens a screen', async () => {
        const entries = await page.locator('.menu-entry').evaluateAll((links) => links
            .filter((link) => !['/login', '/'].includes(link.dataset.to))
            .map((link) => link.dataset.to));
        assert.ok(entries.length >= 8, `menu: ${entries}`);
        for (const to of entries) {
            await page.locator(`.menu-entry[data-to="${to}"]`).click();
            await main.locator('.screen-title').first().waitFor();
            await page.waitForFunction(() => !document.getElementById('main').classList.contains('loading'));
            const text = await main.innerText();
            assert.ok(text.trim().length > 0, `${to} shows nothing`);
        }
    });

    await common();

    await step('a menu entry with a route posts it and says what was done', async () => {
        await answered('/do_reexport_materials', () => page.locator('.menu-entry[data-to="/"]').click());
        await page.locator('.toast-success', { hasText: /material/i }).waitFor();
    });

    await step('a locked table offers no writing', async () => {
        const users = await api('GET', 'select/User');
        const me = users.body.data.find((user) => user.username === 'dispatcher');
        const lock = await api('POST', 'add/LockedTable', { user: me.id, table_name: 'Recipe' });
        assert.equal(lock.status, 200, JSON.stringify(lock.body));
        await page.reload();
        await page.locator('.menu-entry.locked[data-to="/recipes"]').waitFor();
        await openMenu('/recipes');
        await listLoaded('Recipe');
        assert.equal(await main.locator('[data-add]').count(), 0);
        assert.equal(await main.locator('.row-actions [data-action]').count(), 0);
        await main.locator('tbody tr[data-id] a').first().click();
        await main.locator('.field-lines .infobox-info').waitFor();
        assert.equal(await main.locator('.field-lines input').count(), 0);
        await shot('recipe-locked');
        assert.equal((await api('POST', `delete/LockedTable/${lock.body.id}`)).status, 200);
        await page.reload();
        await page.locator('.menu-entry:not(.locked)[data-to="/recipes"]').waitFor();
    });

    await step('a session that ends under a form keeps what was typed', async () => {
        await openMenu('/materials');
        await listLoaded('Material');
        await main.locator('[data-add]').click();
        await field('name').waitFor();
        await choose('type', 'water');
        await type('name', 'Voda recyklovaná');
        await context.clearCookies();
        await answered('/add/Material', () => field('name').press('Enter'));
        await page.waitForURL(/#\/login$/);
        await page.locator('[data-key="username"]').fill('dispatcher');
        await page.locator('[data-key="username"]').press('Enter');
        await page.locator('[data-key="password"]').fill('secret');
        await answered('/config', () => page.locator('[data-key="password"]').press('Enter'));
        await page.waitForURL(/#\/form\/Material$/);
        await field('name').waitFor();
        assert.equal(await field('name').inputValue(), 'Voda recyklovaná');
        assert.equal(await field('type').inputValue(), 'Water');
        await answered('/add/Material', () => field('name').press('Enter'));
        await listLoaded('Material');
    });

    await step('logging out ends the session', async () => {
        await answered('/logout', () => page.locator('.menu-entry[data-to="/login"]').click());
        await page.waitForURL(/#\/login$/);
        const answer = await api('GET', 'select/Material');
        assert.equal(answer.status, 401);
    });
}

async function plainScenario() {
    await step('without the login module the start page opens at once', async () => {
        await page.goto(baseUrl);
        await expeditionForm().waitFor();
        assert.equal(await page.locator('.menu-entry[data-to="/login"]').count(), 0);
        const last = await page.locator('.menu > *').last().innerText();
        assert.match(last, /Nastavení|Setup/);
    });

    await step('the setup form is kept', async () => {
        await page.locator('.menu-entry[data-to="/setup"]').click();
        await field('company_name').waitFor();
        await type('company_name', 'Betonárna Jih s.r.o.');
        await answered('/add/Setup', () => field('company_name').press('Enter'));
        await expeditionForm().waitFor();
        await page.locator('.menu-entry[data-to="/setup"]').click();
        await field('company_name').waitFor();
        assert.equal(await field('company_name').inputValue(), 'Betonárna Jih s.r.o.');
        await shot('setup');
    });

    await step('Escape leaves a form', async () => {
        await field('company_name').press('Escape');
        await expeditionForm().waitFor();
    });

    await allKindsOfFields();
}

// A composite form with every kind of field, answered by the test in place of the server (the
// server of today has no such form yet); the quick-add form in it is the server's own.
async function allKindsOfFields() {
    const fixture = JSON.parse(fs.readFileSync(new URL('./all_kinds_form.json', import.meta.url), 'utf8'));
    const posted = [];
    await page.route('**/detail/NonModel_Demo', async (route) => {
        const body = route.request().postData() ? JSON.parse(route.request().postData()) : null;
        const item = { ...fixture.item, ...(body || {}) };
        if (body) {
            posted.push(body);
        }
        delete item._action;
        await route.fulfill({ json: { item, form: fixture.form } });
    });
    const produced = [];
    await page.route('**/produce', async (route) => {
        produced.push(JSON.parse(route.request().postData()));
        await route.fulfill({ json: { message: '{record_added}', order_id: 5, _print_url: 'print/delivery_sheet/5' } });
    });

    await step('every kind of field is drawn', async () => {
        await page.goto(`${baseUrl}#/form/NonModel_Demo`);
        await field('customer_name').waitFor();
        await expectFocused('customer_name');
        assert.equal(await main.locator('.form-columns > .form-column').count(), 2);
        assert.equal(await field('locked_text').isDisabled(), true);
        assert.match(await main.locator('[data-value="_note"]').innerText(), /12 m3\. .*: 3 m3, .*: neznámé/);
        assert.equal(await main.locator('textarea[data-key="comment"]').count(), 1);
        assert.equal(await main.locator('.field-group button[data-action]').count(), 2);
        assert.equal(await field('lang').inputValue(), 'cs');
        assert.equal(await field('weather').inputValue(), 'Oblačno');
        assert.equal(await field('weather').evaluate((input) => input.style.fontWeight), 'bold');
        assert.equal(await main.locator('.infobox').count(), 4);
        assert.equal(await main.locator('a.infobox-link').getAttribute('href'), '#/form/NonModel_ProductionEnable');
        assert.match(await main.locator('.field-modifier', { hasText: '900 Kč' }).innerText(), /1000 Kč/);
        assert.equal(await main.locator('.field-modifier .unit').innerText(), 'km');
        assert.equal(await main.locator('.form-heading', { hasText: '2070' }).count(), 1);
        assert.equal(await main.locator('[data-export]').count(), 2);
        assert.equal(await main.locator('.matrix tbody tr').count(), 1);
        await shot('all-kinds');
    });

    await step('buttons, choices and modified values ask for the form again', async () => {
        await answered('/detail/NonModel_Demo', () => main.locator('[data-action="last_month"]').click());
        assert.equal(posted.at(-1)._action, 'last_month');
        await field('distance_driven_modified').fill('15,5');
        await answered('/detail/NonModel_Demo', () => field('distance_driven_modified').press('Tab'));
        assert.equal(posted.at(-1).distance_driven_modified, 15.5);
        await choose('zone_id', 'zone');
        assert.equal(posted.at(-1).zone_id, 7);
        await choose('defaults', 'stand');
        await answered('/detail/NonModel_Demo', () => main.locator('[data-action="apply"]').click());
        assert.equal(posted.at(-1)._action, 'apply');
        await choose('surcharges.0.surcharge', 'wint');
        assert.equal(posted.at(-1).surcharges[0].surcharge, 3);
        await answered('/detail/NonModel_Demo', () => main.locator('[data-key="create_taxdocument"]').uncheck());
        assert.equal(posted.at(-1).create_taxdocument, false);
    });

    await step('a quick-add pop-up creates the record that the choice then holds', async () => {
        await main.locator('[data-field="material_id"] button.addon').click();
        const dialog = page.locator('.modal');
        await dialog.locator('[data-key="name"]').waitFor();
        await dialog.locator('[data-key="type"]').fill('voda');
        await answered('/detail/Material', () => dialog.locator('[data-key="type"]').press('Enter'));
        await dialog.locator('[data-key="name"]').fill('Voda z vrtu');
        await answered('/detail/NonModel_Demo', () => dialog.locator('[data-key="name"]').press('Enter'));
        await dialog.waitFor({ state: 'detached' });
        const materials = await api('GET', 'select/Material');
        const water = materials.body.data.find((row) => row.name === 'Voda z vrtu');
        assert.ok(water);
        assert.equal(posted.at(-1).material_id, water.id);
    });

    await step('the price matrix takes a new price list with its prices', async () => {
        await main.locator('.matrix thead button', { hasText: /Přidat|Add/ }).click();
        const names = main.locator('.matrix thead input');
        await names.last().fill('Akce');
        await main.locator('.matrix tbody input').last().fill('1990');
        await main.locator('.matrix tbody input').nth(1).fill('2000');
    });

    await step('Enter sends the form after its required fields are filled, then prints and clears', async () => {
        await field('customer_name').click();
        await page.keyboard.press('Enter');
        await fieldError('volume').waitFor();
        assert.equal(produced.length, 0);
        await field('customer_name').fill('Stavby a.s.');
        await field('volume').fill('8,5');
        const [printout] = await Promise.all([
            context.waitForEvent('page'),
            answered('/produce', () => field('volume').press('Enter')),
        ]);
        assert.match(printout.url(), /print\/delivery_sheet\/5$/);
        await printout.close();
        const sent = produced[0];
        assert.equal(sent.volume, 8.5);
        assert.equal(sent.customer_name, 'Stavby a.s.');
        assert.equal(sent.unused, 1);
        const matrix = sent._pricelists;
        const added = matrix.pricelists.find((list) => list._new);
        assert.equal(added.name, 'Akce');
        assert.equal(matrix.rows[0].prices[added._tmp_id], 1990);
        assert.equal(matrix.rows[0].prices['4'], 2000);
        await page.waitForFunction(() => document.querySelector('[data-key="volume"]').value === '');
    });
    await page.unrouteAll();
}

async function expectFocused(key) {
    await page.waitForFunction((k) => document.activeElement && document.activeElement.dataset.key === k, key);
}

// What both scenarios share: materials, recipes and the list of a few hundred rows.
async function common() {
    await step('a material is created through its form with Enter', async () => {
        await openMenu('/materials');
        await listLoaded('Material');
        await main.locator('[data-add]').click();
        await field('name').waitFor();
        await expectFocused('type');
        await choose('type', 'cem');
        await type('name', 'CEM I 42,5 R');
        await type('long_name', 'CEM I 42,5 R Mokrá');
        await type('density', '3,1');
        await answered('/add/Material', () => field('density').press('Enter'));
        await listLoaded('Material');
        assert.ok((await rowsText()).some((row) => row.includes('CEM I 42,5 R')));
    });

    await step('the form is worked out again when a choice changes', async () => {
        await main.locator('[data-add]').click();
        await field('name').waitFor();
        assert.equal(await field('internal_moisture').count(), 0);
        await choose('type', 'aggr');
        await field('internal_moisture').waitFor();
        await type('name', 'Písek 0/4');
        await type('internal_moisture', '4');
        await shot('material-form');
        await answered('/add/Material', () => field('name').press('Enter'));
        await listLoaded('Material');
        await main.locator('[data-add]').click();
        await choose('type', 'addit');
        await type('name', 'Popílek');
        await answered('/add/Material', () => field('name').press('Enter'));
        await listLoaded('Material');
    });

    await step('a refused save shows its message beside the field and keeps what was typed', async () => {
        await main.locator('[data-add]').click();
        await choose('type', 'cem');
        await type('name', 'CEM II');
        await type('density', '50');
        await type('comment', 'typed before the refusal');
        await answered('/add/Material', () => field('name').press('Enter'));
        await fieldError('density').waitFor();
        assert.match(await fieldError('density').innerText(), /density/);
        assert.equal(await field('name').inputValue(), 'CEM II');
        assert.equal(await field('comment').inputValue(), 'typed before the refusal');
        await shot('material-refused');
        await type('density', '');
        await type('name', 'Písek 0/4');
        await answered('/add/Material', () => field('name').press('Enter'));
        await fieldError('name').waitFor();
        await type('name', 'CEM II');
        await answered('/add/Material', () => field('name').press('Enter'));
        await listLoaded('Material');
    });

    await step('a required field left empty is marked before sending', async () => {
        await main.locator('[data-add]').click();
        await field('name').waitFor();
        await field('name').press('Enter');
        await fieldError('name').waitFor();
        await field('name').press('Escape');
        await listLoaded('Material');
    });

    await step('a recipe is created with its material lines', async () => {
        await openMenu('/recipes');
        await listLoaded('Recipe');
        await main.locator('[data-add]').click();
        await field('name').waitFor();
        await type('number', 'C25');
        await type('name', 'C 25/30 XC2');
        await choose('_materials.0.material', 'CEM I');
        await type('_materials.0.weight', '320');
        await answered('/detail/', () => field('_materials.0.weight').press('Tab'));
        await field('_materials.1.material').waitFor();
        await choose('_materials.1.material', 'písek');
        await type('_materials.1.weight', '1750,5');
        await answered('/detail/', () => field('_materials.1.weight').press('Tab'));
        await choose('_materials.2.material', 'popíl');
        await type('_materials.2.k_value', '0,4');
        assert.equal(await field('_materials.0.k_value').isDisabled(), true);
        await answered('/detail/', () => field('_materials.2.k_value').press('Tab'));
        assert.match(await main.locator('.form-heading', { hasText: 'kg' }).innerText(), /2070[.,]5/);
        await shot('recipe-form');
        await answered('/add/Recipe', () => field('name').press('Enter'));
        await listLoaded('Recipe');
        const recipes = await api('GET', 'select/Recipe');
        const recipe = recipes.body.data.find((row) => row.name === 'C 25/30 XC2');
        assert.ok(recipe, JSON.stringify(recipes.body));
        const detail = await api('GET', `detail/Recipe/${recipe.id}`);
        const lines = detail.body.item._materials.filter((line) => line.material);
        assert.deepEqual(lines.map((line) => line.weight), [320, 1750.5, 0]);
        assert.equal(lines[2].k_value, 0.4);
    });

    await step('a recipe is duplicated and the copy saved as a new record', async () => {
        await main.locator('tbody tr', { hasText: 'C 25/30 XC2' }).locator('[data-action="Recipe.copy"]').click();
        await field('name').waitFor();
        assert.doesNotMatch(await title().innerText(), /\[/);
        assert.equal(await field('number').inputValue(), 'C25');
        await type('number', 'C30');
        await type('name', 'C 30/37 XC4');
        await answered('/add/Recipe', () => field('name').press('Enter'));
        await listLoaded('Recipe');
        const recipes = await api('GET', 'select/Recipe');
        const copy = recipes.body.data.find((row) => row.name === 'C 30/37 XC4');
        const detail = await api('GET', `detail/Recipe/${copy.id}`);
        assert.equal(detail.body.item._materials.filter((line) => line.material).length, 3);
    });

    await step('defaults are applied to a recipe and pushed into it after a confirmation', async () => {
        await openMenu('/defaults');
        await listLoaded('Defaults');
        await main.locator('[data-add]').click();
        await type('name', 'Standard');
        await type('mixing_duration', '45');
        await answered('/add/Defaults', () => field('name').press('Enter'));
        await listLoaded('Defaults');
        await openMenu('/recipes');
        await listLoaded('Recipe');
        await main.locator('tbody tr', { hasText: 'C 25/30 XC2' }).locator('td').first().click();
        await field('defaults').waitFor();
        await choose('defaults', 'stand');
        await answered('/detail/', () => main.locator('[data-action="apply"]').click());
        assert.equal(await field('mixing_duration').inputValue(), '45');
        await answered('/update/Recipe/', () => field('name').press('Enter'));
        await listLoaded('Recipe');
        await openMenu('/defaults');
        await main.locator('tbody tr', { hasText: 'Standard' }).locator('td').first().click();
        await type('mixing_duration', '50');
        await field('name').press('Enter');
        const popup = page.locator('.modal .dialog');
        await popup.waitFor();
        assert.match(await popup.innerText(), /C 25\/30 XC2/);
        await shot('defaults-popup');
        await answered('/update/Defaults/', () => popup.locator('button', { hasText: /Yes|Ano/ }).click());
        await listLoaded('Defaults');
        const recipes = await api('GET', 'select/Recipe');
        const recipe = recipes.body.data.find((row) => row.name === 'C 25/30 XC2');
        assert.equal((await api('GET', `detail/Recipe/${recipe.id}`)).body.item.mixing_duration, 50);
    });

    await step('a list of a few hundred rows is searched, ordered and paged', async () => {
        await page.evaluate(async () => {
            const types = ['Cement', 'Aggregate', 'Water', 'Admixture', 'Addition'];
            const add = async (index) => {
                const response = await fetch('add/Material', {
                    method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
                    body: JSON.stringify({ type: types[index % 5], name: `Zásoba ${String(index).padStart(3, '0')}`,
                        density: 1 + (index % 20) / 10 }),
                });
                if (!response.ok) {
                    throw new Error(await response.text());
                }
            };
            for (let first = 1; first <= 300; first += 10) {
                await Promise.all(Array.from({ length: 10 }, (unused, offset) => add(first + offset)));
            }
        });
        await openMenu('/materials');
        await listLoaded('Material');
        await main.locator('.pager-count', { hasText: '304' }).waitFor();
        assert.equal(await main.locator('tbody tr[data-id]').count(), 25);
        await answered('/select/Material', () => main.locator('[data-page="next"]').click());
        await main.locator('.pager-page', { hasText: /2/ }).waitFor();
        await answered('/select/Material', () => main.locator('select.page-size').selectOption('100'));
        assert.equal(await main.locator('tbody tr[data-id]').count(), 100);
        await answered('/select/Material', () => main.locator('button.sort[data-order="name"]').click());
        const firstNames = await main.locator('tbody tr[data-id] td:first-child').allInnerTexts();
        const descending = [...firstNames].sort((a, b) => b.localeCompare(a, 'cs'));
        assert.equal(firstNames[0], descending[0]);
        assert.ok(firstNames[0].startsWith('Zásoba 300'), firstNames[0]);
        await shot('materials-list');
        await answered('/select/Material', () => main.locator('button.sort[data-order="name"]').click());
        await answered('/select/Material', () => field('search').fill('zasoba 12'));
        const found = await main.locator('tbody tr[data-id] td:first-child').allInnerTexts();
        assert.ok(found.length >= 10 && found.every((name) => name.startsWith('Zásoba') && name.includes('12')), found.join());
        await answered('/select/Material', () => field('search').fill(''));
        await field('filter.density').fill('>=2.5');
        await answered('/select/Material', () => field('filter.density').press('Enter'));
        const densities = await main.locator('tbody tr[data-id] td:nth-child(5)').allInnerTexts();
        assert.ok(densities.length > 0 && densities.every((text) => Number(text.replace(',', '.')) >= 2.5), densities.join());
        await field('filter.density').fill('==abc');
        await answered('/select/Material', () => field('filter.density').press('Enter'));
        await main.locator('.infobox-error').waitFor();
        await field('filter.density').fill('');
        await answered('/select/Material', () => field('filter.density').press('Enter'));
        await main.locator('.pager-count', { hasText: '304' }).waitFor();
    });

    await step('the ordering chosen is remembered by the server', async () => {
        await answered('/select/Material', () => main.locator('button.sort[data-order="density"]').click());
        await page.reload();
        await listLoaded('Material');
        assert.equal(await main.locator('th[aria-sort="ascending"] button.sort').getAttribute('data-order'), 'density');
        await answered('/select/Material', () => main.locator('button.sort[data-order="name"]').click());
    });

    await step('a record is edited from its row with the keyboard', async () => {
        await answered('/select/Material', () => field('search').fill('Zásoba 007'));
        assert.equal(await main.locator('tbody tr[data-id]').count(), 1);
        await field('search').press('ArrowDown');
        await page.keyboard.press('Enter');
        await field('name').waitFor();
        assert.match(await title().innerText(), /\[\d+\]/);
        await type('comment', 'upraveno');
        await answered('/update/Material/', () => field('comment').press('Control+Enter'));
        await listLoaded('Material');
        await main.locator('tbody tr[data-id]', { hasText: 'upraveno' }).waitFor();
    });

    await step('a record is hidden, shown on request and shown again', async () => {
        const row = main.locator('tbody tr[data-id]', { hasText: 'Zásoba 007' });
        await answered('/toggle_hidden/', () => row.locator('[data-action="hide"]').click());
        await main.locator('tbody tr.empty').waitFor();
        await answered('/select/Material', () => main.locator('[data-key="show_hidden"]').check());
        await main.locator('tbody tr.is-hidden', { hasText: 'Zásoba 007' }).waitFor();
        await answered('/toggle_hidden/', () => main.locator('tbody tr.is-hidden [data-action="hide"]').click());
        await main.locator('tbody tr[data-id]:not(.is-hidden)', { hasText: 'Zásoba 007' }).waitFor();
        await answered('/select/Material', () => main.locator('[data-key="show_hidden"]').uncheck());
    });

    await step('a used material is not deleted, an unused one is', async () => {
        await answered('/select/Material', () => field('search').fill('CEM I 42'));
        const used = main.locator('tbody tr[data-id]', { hasText: 'CEM I 42,5 R' });
        await used.waitFor();
        await used.locator('[data-action="delete"]').click();
        await page.locator('.modal button.danger').click();
        await page.locator('.toast-error').waitFor();
        assert.match(await page.locator('.toast-error').innerText(), /Material\[\d+\]/);
        await page.locator('.toast-error').click();
        await answered('/select/Material', () => field('search').fill('Zásoba 007'));
        const unused = main.locator('tbody tr[data-id]', { hasText: 'Zásoba 007' });
        await unused.waitFor();
        await unused.locator('[data-action="delete"]').click();
        await answered('/delete/', () => page.locator('.modal button.danger').click());
        await main.locator('tbody tr.empty').waitFor();
        await field('search').fill('');
    });

    await step('the setup, samples and users screens draw their records', async () => {
        await page.goto(`${baseUrl}#/form/Setup`);
        await field('company_name').waitFor();
        await shot('setup');
        await page.goto(`${baseUrl}#/list/Sample`);
        await listLoaded('Sample');
        await main.locator('.periods [data-period="this_month"]').click();
        await page.goto(`${baseUrl}#/list/User`);
        await listLoaded('User');
    });

    await step('every attribute the server sends is one the application draws', async () => {
        const materials = (await api('GET', 'select/Material?query=pisek')).body.data;
        const recipes = (await api('GET', 'select/Recipe')).body.data;
        const defaults = (await api('GET', 'select/Defaults')).body.data;
        await checkAttributes([
            { path: 'select/Material?page=1' }, { path: 'select/Recipe' }, { path: 'select/Defaults' },
            { path: 'select/Sample' }, { path: 'select/User' }, { path: 'select/LockedTable' },
            { path: 'detail/Material' }, { path: `detail/Material/${materials[0].id}` },
            { path: 'detail/Recipe' }, { path: `detail/Recipe/${recipes[0].id}` },
            { path: `detail/Recipe/${recipes[0].id}`, body: { _action: 'copy' } },
            { path: `detail/Defaults/${defaults[0].id}` }, { path: 'detail/Setup' },
            { path: 'detail/User' }, { path: 'detail/User/1' }, { path: 'select/Material?show_hidden=true' },
            { path: 'detail/LockedTable', body: { user: 1 } },
            { path: 'detail/NonModel_Expeditions' },
            { path: 'detail/NonModel_Expeditions', body: { recipe_id: recipes[0].id, volume: 8, volume_returned: 8 } },
        ]);
    });

    await step('the language switches back to Czech on a form', async () => {
        await page.goto(`${baseUrl}#/form/Material`);
        await field('name').waitFor();
        await page.locator('.lang[data-lang="cs"]').click();
        await main.locator('.form-buttons', { hasText: 'Uložit' }).waitFor();
        await page.locator('.menu-entry[data-to="/materials"]', { hasText: 'Materiály' }).waitFor();
        await page.locator('.lang[data-lang="en"]').click();
    });
}

// An order typed into the expedition form and sent to production; the plant simulator plays the
// controller beside the server, and the order list shows the order finished.
async function expeditionScenario() {
    await step('the start page is the expedition form', async () => {
        await page.goto(baseUrl);
        await expeditionForm().waitFor();
        const material = await api('POST', 'add/Material', { type: 'Cement', name: 'CEM I 42,5 R' });
        assert.equal(material.status, 200, JSON.stringify(material.body));
        const recipe = await api('POST', 'add/Recipe', {
            number: 'C25', name: 'C 25/30 XC2', _materials: [{ material: material.body.id, weight: 320 }],
        });
        assert.equal(recipe.status, 200, JSON.stringify(recipe.body));
        await page.reload();
        await expeditionForm().waitFor();
    });

    await step('an order is typed step by step and sent to production', async () => {
        await type('customer_name', 'Stavby Jih');
        await type('construction_site_name', 'Most přes Svratku');
        await choose('recipe_id', 'C 25/30');
        await type('volume', '2');
        await answered('/detail/', () => field('volume').press('Tab'));
        await type('vehicle_identification_number', '1A2 3456');
        await shot('expedition-form');
        // Pressing the button leaves the truck's field, which asks for the form again; the answer
        // is drawn before the button is released, as with a dispatcher's unhurried click.
        const produce = main.locator('button[data-url="produce"]');
        const box = await produce.boundingBox();
        await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
        await answered('/detail/', () => page.mouse.down());
        const [answer] = await Promise.all([
            page.waitForResponse((candidate) => candidate.url().includes('/produce')),
            page.mouse.up(),
        ]);
        assert.equal(answer.status(), 200, await answer.text());
        // The form is cleared for the next order.
        await page.waitForFunction(() => {
            const volume = document.querySelector('#main [data-key="volume"]');
            return volume && volume.value === '';
        });
    });

    await step('the plant makes the order and the order list shows it finished', async () => {
        let status = null;
        for (let attempt = 0; attempt < 240 && status !== 2; attempt += 1) {
            const orders = await api('GET', 'select/Order');
            assert.equal(orders.status, 200, JSON.stringify(orders.body));
            status = orders.body.data.length ? orders.body.data[0].status : null;
            if (status !== 2) {
                await page.waitForTimeout(250);
            }
        }
        assert.equal(status, 2, 'the order did not reach FINISHED');
        await openMenu('/orders');
        await listLoaded('Order');
        const rows = await rowsText();
        assert.equal(rows.length, 1, rows.join('\n'));
        assert.match(rows[0], /Stavby Jih/);
        assert.match(rows[0], /Dokončeno|Finished/);
        await shot('order-finished');
    });

    await step('the order opens in the order-delivery form and a note is saved', async () => {
        const orders = await api('GET', 'select/Order');
        const id = orders.body.data[0].id;
        await checkAttributes([{ path: `detail/NonModel_OrderDelivery/${id}` }]);
        await page.goto(`${baseUrl}#/form/NonModel_OrderDelivery/${id}`);
        await field('order_comment').waitFor();
        await type('order_comment', 'Betonáž stropu');
        await answered('/update_nonmodel/OrderDelivery', () => field('order_comment').press('Enter'));
        const saved = await api('GET', `detail/Order/${id}`);
        assert.equal(saved.body.item.comment, 'Betonáž stropu');
        assert.equal(saved.body.item.status, 2, 'the save keeps the status the plant reported');
    });
}

try {
    const scenarios = { plain: plainScenario, login: loginScenario, expedition: expeditionScenario };
    await scenarios[scenario]();
} finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
