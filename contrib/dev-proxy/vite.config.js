// Vite's dev server in front of fenwarp: the app from Vite, the API passed on to fenwarp, so
// that the page and the API share one origin. Copy server.proxy into the app's own config.
import { defineConfig } from "vite";

// Where fenwarp listens (scripts/run: port 8080).
const fenwarp = process.env.FENWARP_URL ?? "http://127.0.0.1:8080";

export default defineConfig({
  server: {
    proxy: {
      // changeOrigin: false keeps the browser's Host. With true, fenwarp gets its own address
      // as Host, which no longer matches the page's Origin: every feed handshake gets a 403.
      "/v1": { target: fenwarp, changeOrigin: false },
      // ws: true passes the feed's upgrade on; without it the handshake never reaches fenwarp.
      "/ws": { target: fenwarp, ws: true, changeOrigin: false },
    },
  },
});
