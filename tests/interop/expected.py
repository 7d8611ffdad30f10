"""What every client must see: the routes of the API and the feed's payloads, byte for byte.

Also makes the end-to-end harness (tests/e2e/harness.py) importable for the tests here.
"""

import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))

import harness  # noqa: E402  (the server under test, started on a free port)

COOKIE = "uuid=abc"

PAGE_A = b'{"page":"a", "items": [{"name":"x"}, {"name":"y"}]}'
PAGE_A_EVENT_A = b'{"page":"a", "event":"a", "items": [{"name":"x"}, {"name":"y"}]}'
PAGE_B_EVENT_A = (b'{"page":"b", "event":"a", "items": [{"name":"x", "title":"x1", '
                  b'"tags":[{"k":"k", "v":"v"}, {"k":"K", "v":"V"}, {"k":"kkk","v":"vvv"}]}, '
                  b'{"name":"y", "tags":[{"k":"k", "v":"v"}, {"k":"K", "v":"V"}, '
                  b'{"k":"kkk","v":"vvv"}]}], "help": "hello world"}')

NOT_IMPL = b"not impl static\n"
NOT_FOUND = b"404 page not found\n"
SEE_OTHER = b'<a href="/">See Other</a>.\n\n'

# One request each, in this order, all on one kept-alive connection:
# (method, target, Cookie header or None, request body, status, reply body, Location or None).
ROUTES = [
    ("GET", "/", None, b"", 500, NOT_IMPL, None),
    ("POST", "/index.html", COOKIE, b"a=1", 500, NOT_IMPL, None),
    ("PUT", "/v1/state/abc/party", COOKIE, b"", 200, b"", None),
    ("PUT", "/v1/state/abc/party?x=1", COOKIE, b'{"party":true}' * 1000, 200, b"", None),
    ("GET", "/v1/state/abc/party", COOKIE, b"", 404, NOT_FOUND, None),
    ("PUT", "/v1/state/xyz/party", COOKIE, b"", 404, NOT_FOUND, None),
    ("DELETE", "/v1/", COOKIE, b"", 404, NOT_FOUND, None),
    ("GET", "/v1/state/abc/party", None, b"", 303, SEE_OTHER, "/"),
    ("PUT", "/v1/state/abc/party", None, b"x", 303, b"", "/"),
    # Last: Node's fetch ends its connection after every HEAD.
    ("HEAD", "/", None, b"", 500, b"", None),
]
