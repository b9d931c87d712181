-- The order list's own index. The list shows the visible orders newest first, filtered by the
-- columns it offers; its page walks this index in time order and reads only the rows it shows,
-- and its count reads the index alone instead of the wide order rows (a filter on the time, the
-- volumes, the status or the number, and the hidden flag). It leads with the time, so it also
-- serves every use of the index on the time alone, which it replaces.
DROP INDEX "Order_t";
CREATE INDEX "Order_list" ON "Order" ("t", "hidden", "volume", "volume_returned", "status",
                                      "number", "continuous_mode");
