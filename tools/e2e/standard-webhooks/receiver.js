// A webhook endpoint that checks every delivery the way an integrator would:
// with the official standardwebhooks library, Webhook(secret).verify over
// the raw body and the request headers. The secret comes from
// WEBHOOK_SECRET in the library's form ("whsec_" and Base64).
//
// Prints "standard-webhooks-receiver listening on <url>" first. Answers 204
// to a verified delivery and 401 to any other; GET /stats gives
// {"verified":n,"failed":n,"failures":[text...],"ids":[delivery_id...]}.
// SIGTERM ends it.
"use strict";

const http = require("http");
const { Webhook } = require("standardwebhooks");

const wh = new Webhook(process.env.WEBHOOK_SECRET || "");
const stats = { verified: 0, failed: 0, failures: [], ids: [] };

const server = http.createServer((req, res) => {
  if (req.method === "GET" && req.url === "/stats") {
    res.writeHead(200, { "Content-Type": "application/json" });
    res.end(JSON.stringify(stats));
    return;
  }
  const chunks = [];
  req.on("data", (chunk) => chunks.push(chunk));
  req.on("end", () => {
    const body = Buffer.concat(chunks);
    try {
      const payload = wh.verify(body, req.headers);
      stats.verified++;
      stats.ids.push(payload.delivery_id);
      res.writeHead(204);
    } catch (err) {
      stats.failed++;
      if (stats.failures.length < 20) {
        stats.failures.push(`${req.headers["webhook-id"]}: ${err.message}`);
      }
      res.writeHead(401);
    }
    res.end();
  });
});

server.listen(0, "127.0.0.1", () => {
  const { port } = server.address();
  console.log(`standard-webhooks-receiver listening on http://127.0.0.1:${port}/hook`);
});
process.on("SIGTERM", () => process.exit(0));
