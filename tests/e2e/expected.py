"""What every client of the server must see, byte for byte: the feed's payloads, the bodies of
its replies, the bounds it keeps and its routes. The one home of these values for every test:
the end-to-end tests, the interop tests and the container tests import them from here
(tests/container/lib.sh through python3)."""

# The feed's payloads (tests/e2e/test_feed.py maps each path to its frame).
PAGE_A = b'{"page":"a", "items": [{"name":"x"}, {"name":"y"}]}'
PAGE_A_EVENT_A = b'{"page":"a", "event":"a", "items": [{"name":"x"}, {"name":"y"}]}'
PAGE_B_EVENT_A = (b'{"page":"b", "event":"a", "items": [{"name":"x", "title":"x1", '
                  b'"tags":[{"k":"k", "v":"v"}, {"k":"K", "v":"V"}, {"k":"kkk","v":"vvv"}]}, '
                  b'{"name":"y", "tags":[{"k":"k", "v":"v"}, {"k":"K", "v":"V"}, '
                  b'{"k":"kkk","v":"vvv"}]}], "help": "hello world"}')
PAGE_B_EVENT_B = (b'{"page":"b", "event":"b", "items": [{"name":"x", "title":"x1", '
                  b'"tags":[{"k":"k", "v":"v"}, {"k":"K", "v":"V"}, {"k":"kkk","v":"vvv"}]}, '
                  b'{"name":"y", "tags":[{"k":"k", "v":"v"}, {"k":"K", "v":"V"}, '
                  b'{"k":"kkk","v":"vvv"}]}], "help": "hello world"}')
HELLO = b"hello world"   # every other path of the feed

# The bodies of the replies.
STATIC_BODY = b"not impl static\n"             # the 500 of every non-API path
NOT_FOUND_BODY = b"404 page not found\n"       # the state endpoint's 404
REDIRECT_BODY = b'<a href="/">See Other</a>.\n\n'   # the session gate's 303 to a GET
# The reason phrases of the statuses the server refuses requests with.
REASONS = {400: "Bad Request", 403: "Forbidden", 405: "Method Not Allowed",
           426: "Upgrade Required", 431: "Request Header Fields Too Large",
           501: "Not Implemented", 505: "HTTP Version Not Supported"}

# Bounds.
HEAD_LIMIT = 1024 * 1024 + 4096   # most bytes of a request head, with the final empty line
DISCARD_BOUND = 256 * 1024        # most bytes of an unread body discarded to keep the connection
LINGER = 0.5       # seconds a closing connection reads on once the client is quiet ...
MAX_LINGER = 10.0  # ... and at most

COOKIE = "uuid=abc"

# One request each, in this order, all on one kept-alive connection:
# (method, target, Cookie header or None, request body, status, reply body, Location or None).
ROUTES = [
    ("GET", "/", None, b"", 500, STATIC_BODY, None),
    ("POST", "/index.html", COOKIE, b"a=1", 500, STATIC_BODY, None),
    ("PUT", "/v1/state/abc/party", COOKIE, b"", 200, b"", None),
    ("PUT", "/v1/state/abc/party?x=1", COOKIE, b'{"party":true}' * 1000, 200, b"", None),
    ("GET", "/v1/state/abc/party", COOKIE, b"", 404, NOT_FOUND_BODY, None),
    ("PUT", "/v1/state/xyz/party", COOKIE, b"", 404, NOT_FOUND_BODY, None),
    ("DELETE", "/v1/", COOKIE, b"", 404, NOT_FOUND_BODY, None),
    ("GET", "/v1/state/abc/party", None, b"", 303, REDIRECT_BODY, "/"),
    ("PUT", "/v1/state/abc/party", None, b"x", 303, b"", "/"),
    # Last: Node's fetch ends its connection after every HEAD.
    ("HEAD", "/", None, b"", 500, b"", None),
]
