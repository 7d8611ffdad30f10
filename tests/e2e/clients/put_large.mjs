// PUTs bodies of the given sizes (in MiB) to the state call with Node's built-in fetch,
// `tries` times each, and prints one line per try: the size and the status, or the error.
// Usage: node put_large.mjs PORT TRIES MIB...
const [port, tries, ...sizes] = process.argv.slice(2).map(Number);
const url = `http://127.0.0.1:${port}/v1/state/abc/party`;
for (const mib of sizes) {
  const body = new Uint8Array(mib * 1024 * 1024);
  for (let i = 0; i < tries; i++) {
    try {
      const reply = await fetch(url, {method: 'PUT', headers: {cookie: 'uuid=abc'}, body});
      await reply.arrayBuffer();
      console.log(mib, reply.status);
    } catch (e) {
      console.log(mib, 'error', e.cause?.code ?? e.message);
    }
  }
}
