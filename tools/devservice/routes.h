// The stand-in service's HTTP face: every operation under /v1/agent/, the token check, the
// answer envelope and one log line per request.
//
// Every answer is {"success": <status is 2xx>, "data": ..., "message": ...} with a JSON content
// type. A wrong or missing X-Agent-Token is 401; an unknown path 404; a known path with another
// method 405; a POST whose body is not a JSON object 400; a query number that is not an integer
// 400. The log line (standard error, through the process logger) carries the method, the path,
// the status, the request id and the time taken; never a header value other than the request id.
//
// Threads: the handlers run on the server's worker threads; the Store serialises them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "devservice/store.h"

namespace ovrin::devservice {

struct RouteInfo {
  std::string method;   // "GET" or "POST"
  std::string pattern;  // e.g. "/v1/agent/projects/{project_id}/status"
};

// The operations, in the order of the tool catalogue's reads and writes.
std::vector<RouteInfo> Routes();

// Installs every route on `server`. `token` is the one accepted token.
void InstallRoutes(httplib::Server& server, std::shared_ptr<Store> store, std::string token);

}  // namespace ovrin::devservice
