#pragma once
// The kernel's IPv4 routing table as route and netstat -r print it.

// numeric: dotted addresses only; extended: the MSS, Window and irtt
// columns instead of Metric, Ref and Use.
void show_routes(bool numeric, bool extended);
