// A real MCP server for the client's tests: the protocol SDK's McpServer on
// its streamable HTTP transport, over node's https with the certificate the
// test wrote, a bearer check of the one token the test names, and two tools
// with fixed schemas. Prints the port it listens on, then serves until it is
// ended. A POST to /forget ends every session, as a restarted server would;
// a request with a session it does not know then gets 404, as the protocol
// asks, or, with the fifth argument 400, the answer of the SDK's example
// servers (400 and a JSON-RPC error).
//
// node server.mjs <cert.pem> <key.pem> <token> <json|sse|signin> [404|400]
// (signin: the SDK's sign-in server in front of it, sign_in_server.mjs)
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { z } from 'zod';

const [certFile, keyFile, token, mode, unknownSession = '404'] = process.argv.slice(2);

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
      if (req.method === 'POST' && req.url === '/forget') {
        const open = [...transports.values()];
        transports.clear();
        for (const transport of open) await transport.close();
        res.writeHead(204).end();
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
        if (sessionId && unknownSession === '400') {
          res.writeHead(400, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify({
            jsonrpc: '2.0',
            error: { code: -32000, message: 'Bad Request: No valid session ID provided' },
            id: null,
          }));
          return;
        }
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
