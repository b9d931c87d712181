-- The index on the material copies' names goes: every new order wrote eight leaf pages of it (one
-- per material name) for no query that needs it. The consumption statistics filter the copies by
-- the time of their order, which the order list's index finds, and then reach the copies through
-- their order's index; with the name index in place, the query over a period walked every copy
-- ever made in name order instead. The copies are looked up by order, by material (that index
-- stays: it serves a material's deletion) and by id, never by name alone.
DROP INDEX "OrderMaterial_name";
