// The service's routes: the agent's two endpoints and the health check on the HTTPS listener;
// the metrics and the health check on the metrics listener.
#pragma once

#include "../storage/report_writer.h"
#include "../storage/store_health.h"
#include "metrics.h"
#include "peer_limits.h"
#include "router.h"

namespace collector {

// GET /api/ip, POST /api/client_submit, GET /healthz; the router's own 404 and 405 below /api/
// in JSON. Everything passed must outlive the router.
void addApiRoutes(Router& router, ReportWriter& writer, StoreHealth& health, RateLimit& rate,
                  Metrics& metrics);

// GET /metrics, GET /healthz.
void addMetricsRoutes(Router& router, ReportWriter& writer, StoreHealth& health,
                      Metrics& metrics, ConnectionLimits& connections);

}  // namespace collector
