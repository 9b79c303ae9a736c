// The peer of the HTTP benchmark: an MCP server built the way the official TypeScript SDK shows
// it, a Server per session, each connected to its own StreamableHTTPServerTransport (stateful,
// random session ids, JSON replies rather than SSE streams, as tradeloom-mcp answers), on Node's
// own HTTP server with keep-alive. It answers ping (the SDK does that itself) and tools/list
// with the tools held in the file TOOLS (a tools/list result captured from tradeloom-mcp by
// http-load --capture).
//
//   node peer.mjs TOOLS
//
// Listens on 127.0.0.1 with a free port and writes "http-peer: listening on http://.../mcp"
// to standard error; SIGINT or SIGTERM end it.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest, ListToolsRequestSchema } from '@modelcontextprotocol/sdk/types.js';

if (process.argv.length !== 3) {
  process.stderr.write('usage: node peer.mjs TOOLS\n');
  process.exit(2);
}
const reply = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const tools = reply.result?.tools;
if (!Array.isArray(tools)) {
  process.stderr.write(`http-peer: ${process.argv[2]} holds no tools/list reply\n`);
  process.exit(2);
}

const transports = new Map();

async function startSession(req, res, body) {
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    enableJsonResponse: true,
    onsessioninitialized: (id) => transports.set(id, transport),
  });
  transport.onclose = () => {
    if (transport.sessionId) transports.delete(transport.sessionId);
  };
  const server = new Server({ name: 'http-peer', version: '1.0.0' }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools }));
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
}

function refuse(res, status, message) {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code: -32000, message }, id: null }));
}

async function handle(req, res) {
  if (req.url !== '/mcp') return refuse(res, 404, 'not found');
  const id = req.headers['mcp-session-id'];
  if (req.method !== 'POST') {
    const transport = id && transports.get(id);
    if (!transport) return refuse(res, 400, 'no valid session');
    return transport.handleRequest(req, res);
  }
  const chunks = [];
  for await (const c of req) chunks.push(c);
  let body;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
  } catch {
    return refuse(res, 400, 'parse error');
  }
  if (id) {
    const transport = transports.get(id);
    if (!transport) return refuse(res, 404, 'session not found');
    return transport.handleRequest(req, res, body);
  }
  if (isInitializeRequest(body)) return startSession(req, res, body);
  return refuse(res, 400, 'no valid session');
}

const http = createServer((req, res) => {
  handle(req, res).catch((e) => {
    if (!res.headersSent) refuse(res, 500, String(e));
  });
});
http.listen(0, '127.0.0.1', () => {
  process.stderr.write(`http-peer: listening on http://127.0.0.1:${http.address().port}/mcp\n`);
});
for (const sig of ['SIGINT', 'SIGTERM']) {
  process.on(sig, () => process.exit(0));
}
