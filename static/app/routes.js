// The application's screens and its addresses (the part after "#"):
//   #/list/<Model>               the list of a table        (/select/<Model>)
//   #/form/<Name>                a new record or a composite form (/detail/<Name>)
//   #/form/<Name>/<id>           a record's form            (/detail/<Name>/<id>)
//   #/form/<Name>/<id>/copy      a copy of a record         (/detail/<Name>/<id> with "copy")
//   #/login                      the login page (with the login module)
//   #/                           the start page: the expedition form where the server has it
// The server's records name screens in three ways, all resolved here: GUI paths of the menu
// ("/materials"), route names ("Material.detail", "Recipe.copy", "Material.new",
// "StockMovement.list") and a few plain names ("production_enable").

// GUI paths of the menu whose screen the usual rule ("/construction_sites" is the list of
// ConstructionSite) does not give.
const GUI_PATHS = {
    '/': { form: 'NonModel_Expeditions', home: true },
    '/orders': { list: 'Order' },
    '/defaults': { list: 'Defaults' },
    '/taxdocuments': { list: 'TaxDocument' },
    '/users': { list: 'User' },
    '/setup': { form: 'Setup' },
    '/login': { login: true },
    '/pump_order_open': { form: 'PumpOrder' },
    '/material_sale_open': { form: 'MaterialSale' },
    '/stock_movement_open': { form: 'StockMovement' },
    '/material_pricelists': { form: 'NonModel_MaterialPricelists' },
    '/recipe_pricelists': { form: 'NonModel_RecipePricelists' },
    '/replace_materials': { form: 'NonModel_ReplaceMaterials' },
    '/set_car_driver': { form: 'NonModel_SetCarDriver' },
    '/export_recipes': { form: 'NonModel_RecipesExport' },
    '/stat_production_ov': { form: 'NonModel_StatProductionOverview' },
    '/stat_taxdocuments': { form: 'NonModel_StatTaxDocuments' },
    '/stat_production': { form: 'NonModel_StatProduction' },
    '/stat_consumption': { form: 'NonModel_StatConsumption' },
    '/stat_stock': { form: 'NonModel_StatStock' },
    'production_enable': { form: 'NonModel_ProductionEnable' },
};

// "/construction_sites" -> "ConstructionSite"
function modelOfPath(path) {
    const words = path.replace(/^\/+/, '').replace(/s$/, '').split('_').filter(Boolean);
    return words.map((word) => word[0].toUpperCase() + word.slice(1)).join('');
}

// The screen of a hash such as "#/list/Material" or "#/materials".
export function parseHash(hash) {
    const path = decodeURIComponent(String(hash || '').replace(/^#/, '')) || '/';
    const parts = path.split('/').filter(Boolean);
    if (parts[0] === 'list' && parts[1]) {
        return { list: parts[1] };
    }
    if (parts[0] === 'form' && parts[1]) {
        return {
            form: parts[1],
            id: parts[2] ? Number(parts[2]) : 0,
            copy: parts[3] === 'copy',
        };
    }
    return screenOfPath(path);
}

export function screenOfPath(path) {
    const known = GUI_PATHS[path] || GUI_PATHS['/' + String(path).replace(/^\/+/, '')];
    if (known) {
        return known;
    }
    if (/^\/?[a-z][a-z0-9_]*$/.test(path)) {
        return { list: modelOfPath(path) };
    }
    return { home: true };
}

// The hash of a screen.
export function hashOf(screen) {
    if (screen.list) {
        return `#/list/${screen.list}`;
    }
    if (screen.form) {
        let hash = `#/form/${screen.form}`;
        if (screen.id) {
            hash += `/${screen.id}`;
            if (screen.copy) {
                hash += '/copy';
            }
        }
        return hash;
    }
    if (screen.login) {
        return '#/login';
    }
    return '#/';
}

// The screen of a route name of the records, for a row (or none).
export function screenOfRoute(route, row) {
    const match = /^([A-Za-z_][A-Za-z0-9_]*)\.(detail|new|copy|list)$/.exec(route || '');
    if (!match) {
        return screenOfPath(route);
    }
    const [, model, verb] = match;
    const id = row && row.id ? Number(row.id) : 0;
    switch (verb) {
    case 'detail':
        return { form: model, id };
    case 'copy':
        return { form: model, id, copy: true };
    case 'new':
        return { form: model };
    default:
        return { list: model };
    }
}

// A GUI path of the menu as a hash ("/materials" -> "#/materials").
export function hashOfPath(path) {
    return '#' + (String(path).startsWith('/') ? path : '/' + path);
}
