// Joins a session, saves its party state and shows the feed of page a. The page reaches
// fenwarp's API through the server that serves it (a dev proxy), so both share one origin: the
// session cookie goes along with every call, and the feed's handshake passes the Origin check.

const state = document.getElementById("state");
const feed = document.getElementById("feed");
const messages = document.getElementById("messages");

// The session is the "uuid" cookie, kept across reloads; the API redirects calls without it.
// A cookie written to document.cookie may reach the browser's network stack only after the
// calls made next (Chromium hands it over on its own channel), so a new one is set through the
// cookie store, whose promise settles once the cookie is in place.
async function session() {
  const kept = document.cookie.match(/(?:^|;\s*)uuid=([^;]+)/);
  if (kept) {
    return kept[1];
  }
  // randomUUID and the cookie store exist in secure contexts only (https, localhost, 127.0.0.1).
  const id = crypto.randomUUID?.() ?? Math.random().toString(16).slice(2);
  if (globalThis.cookieStore) {
    await cookieStore.set({ name: "uuid", value: id, path: "/", sameSite: "lax" });
  } else {
    document.cookie = `uuid=${id}; path=/; SameSite=Lax`;
  }
  return id;
}

const id = await session();

fetch(`/v1/state/${encodeURIComponent(id)}/party`, { method: "PUT" }).then(
  (reply) => { state.textContent = `PUT ${reply.status}`; },
  (error) => { state.textContent = `PUT failed: ${error}`; });

// The page's own host and port: the browser sends them as Origin, fenwarp compares it with Host.
const scheme = location.protocol === "https:" ? "wss" : "ws";
const ws = new WebSocket(`${scheme}://${location.host}/ws/page/a`);
ws.onopen = () => { feed.textContent = "open"; };
ws.onmessage = (event) => {
  const item = document.createElement("li");
  item.textContent = event.data;
  messages.append(item);
};
// A refused handshake closes with 1006 only: the reason is in the network panel and fenwarp's log.
ws.onclose = (event) => { feed.textContent = `closed ${event.code}`; };
