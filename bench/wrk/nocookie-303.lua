-- The state path without a session cookie: PUT /v1/state/abc/party, answered 303 to "/".
package.path = debug.getinfo(1, "S").source:match("^@(.*/)") .. "?.lua;" .. package.path
local report = require("report")
wrk.method = "PUT"
wrk.path = "/v1/state/abc/party"
done = report.done
