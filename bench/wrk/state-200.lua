-- The state call with its session: PUT /v1/state/abc/party, Cookie uuid=abc, answered 200.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local report = require("report")
wrk.method = "PUT"
wrk.path = "/v1/state/abc/party"
wrk.headers["Cookie"] = "uuid=abc"
done = report.done
