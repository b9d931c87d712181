// Texts for people: every caption key in braces is replaced by its text in the chosen language,
// from the captions that the server hands out at /captions. A key without a text shows as the
// key itself, so nothing is ever blank.
export const LANGUAGES = ['cs', 'en'];
const STORAGE_KEY = 'qeldispatch.lang';

let captions = {};
let language = LANGUAGES.includes(localStorage.getItem(STORAGE_KEY)) ? localStorage.getItem(STORAGE_KEY) : 'cs';

export function setCaptions(mapping) {
    captions = mapping && typeof mapping === 'object' ? mapping : {};
}

export function currentLanguage() {
    return language;
}

export function setLanguage(code) {
    if (LANGUAGES.includes(code)) {
        language = code;
        localStorage.setItem(STORAGE_KEY, code);
        document.documentElement.lang = code;
    }
}

function caption(key) {
    const entry = captions[key];
    if (entry && typeof entry === 'object') {
        if (typeof entry[language] === 'string') {
            return entry[language];
        }
        if (typeof entry.cs === 'string') {
            return entry.cs;
        }
    }
    return null;
}

// `args` (a record's _translation_args) maps argument names such as "__weight" to values that
// replace them in the translated text; the values are translated too.
export function t(text, args) {
    if (text === null || text === undefined) {
        return '';
    }
    if (typeof text !== 'string') {
        return String(text);
    }
    let result = text;
    // Captions may hold keys themselves; a few rounds reach any sensible depth.
    for (let round = 0; round < 4 && result.includes('{'); ++round) {
        const next = result.replace(/\{([^{}]+)\}/g, (whole, key) => {
            const found = caption(key);
            return found === null ? key : found;
        });
        if (next === result) {
            break;
        }
        result = next;
    }
    if (args && typeof args === 'object') {
        const names = Object.keys(args).sort((a, b) => b.length - a.length);
        for (const name of names) {
            result = result.split(name).join(t(args[name] === null ? '' : String(args[name])));
        }
    }
    return result;
}
