// Each printout in Chromium: the page opened, its key texts found in what the page shows, a
// screenshot, and its PDF made by Chromium's print-to-PDF with the page count checked.
// Arguments: the server's base URL, the artefact folder, and a JSON file listing the pages:
// [{"path", "name", "texts": [...], "pages": [least, most]}].
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

const [baseUrl, artefacts, listFile] = process.argv.slice(2);
const printouts = JSON.parse(fs.readFileSync(listFile, 'utf8'));
const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'qel-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1000, height: 1400 },
});
const page = context.pages()[0] || await context.newPage();
page.setDefaultTimeout(30000);
const failures = [];
page.on('pageerror', (error) => failures.push(`page error: ${error.message}`));

// Chromium writes every page object with "/Type /Page" (the page tree has "/Type /Pages").
function pageCount(pdf) {
    return (pdf.toString('latin1').match(/\/Type\s*\/Page(?!s)/g) || []).length;
}

try {
    for (const printout of printouts) {
        const answer = await page.goto(new URL(printout.path, baseUrl).href);
        assert.equal(answer.status(), 200, `${printout.path} answered ${answer.status()}`);
        await page.emulateMedia({ media: 'print' });
        const shown = await page.evaluate(() => document.body.innerText);
        for (const text of printout.texts) {
            if (!shown.includes(text)) {
                failures.push(`${printout.name}: "${text}" is not on the page`);
            }
        }
        const missing = shown.match(/![A-Za-z_ ]+!/);
        if (missing) {
            failures.push(`${printout.name}: a caption without text: ${missing[0]}`);
        }
        await page.screenshot({ path: path.join(artefacts, `${printout.name}.png`), fullPage: true });
        await page.emulateMedia({ media: 'screen' });
        const pdf = await page.pdf({ preferCSSPageSize: true, printBackground: true });
        fs.writeFileSync(path.join(artefacts, `${printout.name}.pdf`), pdf);
        const pages = pageCount(pdf);
        const [least, most] = printout.pages;
        if (pages < least || pages > most) {
            failures.push(`${printout.name}: ${pages} PDF pages, expected ${least} to ${most}`);
        }
        console.log(`${printout.name}: ${pages} page(s), ${pdf.length} bytes`);
    }
} finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
}
if (failures.length > 0) {
    console.error(failures.join('\n'));
    process.exit(1);
}
