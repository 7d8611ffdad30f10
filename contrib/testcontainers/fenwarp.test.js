// fenwarp started for a test suite with Testcontainers: the image started once for the suite,
// the state call and a feed frame tried against it, and the server stopped cleanly at the end.
// Run it with `npm ci && npm test` (node --test), against Docker or podman's Docker API; see
// "From your tests" in fenwarp's README for the settings this needs and why.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { GenericContainer, Wait, getContainerRuntimeClient } from "testcontainers";
import WebSocket from "ws";

const image = process.env.FENWARP_IMAGE ?? "localhost/fenwarp:latest";
let container;
let base;
const log = [];

before(async () => {
  container = await new GenericContainer(image)
    .withExposedPorts(8080)
    // The image holds fenwarp alone: the default wait, for the listening port, runs a shell
    // inside the container, which this image has not. The log line tells that it listens.
    .withWaitStrategy(Wait.forLogMessage("listening on 8080"))
    .withLogConsumer((stream) => stream.on("data", (line) => log.push(String(line))))
    .start();
  base = `${container.getHost()}:${container.getMappedPort(8080)}`;
});

after(async () => {
  // fenwarp stops on SIGINT, the image's stop signal, at once. With no timeout Testcontainers
  // kills it instead (exit status 137, no "shut down").
  const stopped = await container.stop({ timeout: 10_000, remove: false });
  const client = await getContainerRuntimeClient();
  const handle = client.container.getById(stopped.getId());
  const { State } = await client.container.inspect(handle);
  await client.container.remove(handle);
  assert.equal(State.ExitCode, 0, log.join(""));
  assert.match(log.join(""), / shut down\n/);
});

test("the party state is saved for the session", async () => {
  const res = await fetch(`http://${base}/v1/state/abc/party`, {
    method: "PUT",
    headers: { cookie: "uuid=abc" },
    body: "{}",
  });
  assert.equal(res.status, 200);
});

test("the page feed sends its first frame", async () => {
  const ws = new WebSocket(`ws://${base}/ws/page/a`, { headers: { cookie: "uuid=abc" } });
  try {
    // The first frame comes a second after the handshake: leave room for a loaded machine.
    const frame = await new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error("no frame within 5 s")), 5_000);
      ws.once("message", (data) => {
        clearTimeout(timer);
        resolve(JSON.parse(data));
      });
      ws.once("error", reject);
    });
    assert.equal(frame.page, "a");
  } finally {
    // The feed answers no close frame: end the connection rather than wait for a close.
    ws.terminate();
  }
});
