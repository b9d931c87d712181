-- The status of an order is among the order list's columns (its own index holds it, after the
-- time), so a filter on the status walks that index newest first. The index on the status alone
-- led the planner to fetch every order of the status and sort them by time: for the finished
-- orders, almost all of them. An order's status changes at production start and at its end, and
-- each change moved an entry of it too.
DROP INDEX "Order_status";
