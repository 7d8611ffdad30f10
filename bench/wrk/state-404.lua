-- Another session's state path: PUT /v1/state/xyz/party, Cookie uuid=abc, answered 404.
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local report = require("report")
wrk.method = "PUT"
wrk.path = "/v1/state/xyz/party"
wrk.headers["Cookie"] = "uuid=abc"
done = report.done
