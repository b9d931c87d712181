-- An order's status changes at production start and at its end; an index that holds the status
-- moves an entry each time. A contract's orders are few, so the contract alone finds them (its
-- finished volume reads their rows for the volume anyway).
DROP INDEX "Order_contract";
CREATE INDEX "Order_contract" ON "Order" ("contract");
