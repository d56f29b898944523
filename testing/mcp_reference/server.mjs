// A real MCP server for the client's tests: the protocol SDK's McpServer on
// its streamable HTTP transport, over node's https with the certificate the
// test wrote, a bearer check of the one token the test names, and two tools
// with fixed schemas. Prints the port it listens on, then serves until it is
// ended.
//
// node server.mjs <cert.pem> <key.pem> <token> <json|sse|signin>
// (signin: the SDK's sign-in server in front of it, sign_in_server.mjs)
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const [certFile, keyFile, token, mode] = process.argv.slice(2);

function makeServer() {
  const server = new McpServer({ name: 'reference', version: '1.0.0' });
  server.registerTool(
    'echo',
    { description: 'Echoes its text.', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text: `echo: ${text}` }] }),
  );
  server.registerTool(
    'fail',
    { description: 'Always fails.', inputSchema: { reason: z.string() } },
    async ({ reason }) => {
      throw new Error(`failed: ${reason}`);
    },
  );
  return server;
}

const transports = new Map();

async function readBody(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > 1 << 20) throw new Error('body too large');
    chunks.push(chunk);
  }
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

const httpsServer = https.createServer(
  { cert: readFileSync(certFile), key: readFileSync(keyFile) },
  async (req, res) => {
    try {
      if (req.headers.authorization !== `Bearer ${token}`) {
        res.writeHead(401, { 'WWW-Authenticate': 'Bearer error="invalid_token"' });
        res.end('{"error":"invalid_token"}');
        return;
      }
      if (req.method !== 'POST' || req.url !== '/mcp') {
        res.writeHead(405).end();
        return;
      }
      const body = await readBody(req);
      const sessionId = req.headers['mcp-session-id'];
      let transport = sessionId ? transports.get(sessionId) : undefined;
      if (!transport && !sessionId && isInitializeRequest(body)) {
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          enableJsonResponse: mode === 'json',
          onsessioninitialized: (id) => transports.set(id, transport),
        });
        await makeServer().connect(transport);
      }
      if (!transport) {
        res.writeHead(sessionId ? 404 : 400).end();
        return;
      }
      await transport.handleRequest(req, res, body);
    } catch (error) {
      if (!res.headersSent) res.writeHead(500);
      res.end(String(error));
    }
  },
);

if (mode === 'signin') {
  const { startSignInServer } = await import('./sign_in_server.mjs');
  startSignInServer(certFile, keyFile);
} else {
  httpsServer.listen(0, '127.0.0.1', () => {
    process.stdout.write(`${httpsServer.address().port}\n`);
  });
}
