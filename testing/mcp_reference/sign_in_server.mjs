// The SDK's sign-in server in front of its MCP server, for the sign-in's
// tests: mcpAuthRouter with the SDK's in-memory demo provider (registration,
// PKCE authorization that approves at once, the code exchange, revocation),
// requireBearerAuth on /mcp, and the protected resource's metadata. The
// demo provider issues no refresh token; the subclass adds one, as a sign-in
// server that lets an app stay connected does.
import { randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import https from 'node:https';

import express from 'express';
import { DemoInMemoryAuthProvider } from '@modelcontextprotocol/sdk/examples/server/demoInMemoryOAuthProvider.js';
import { requireBearerAuth } from '@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js';
import { getOAuthProtectedResourceMetadataUrl, mcpAuthRouter } from '@modelcontextprotocol/sdk/server/auth/router.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

class LastingProvider extends DemoInMemoryAuthProvider {
  async exchangeAuthorizationCode(client, code, verifier, redirectUri, resource) {
    const tokens = await super.exchangeAuthorizationCode(client, code, verifier, redirectUri, resource);
    return { ...tokens, refresh_token: randomUUID() };
  }
}

export function startSignInServer(certFile, keyFile) {
  const app = express();
  const server = https.createServer({ cert: readFileSync(certFile), key: readFileSync(keyFile) }, app);
  server.listen(0, '127.0.0.1', () => {
    const base = `https://127.0.0.1:${server.address().port}`;
    const mcpUrl = new URL(`${base}/mcp`);
    const provider = new LastingProvider();
    app.use(mcpAuthRouter({ provider, issuerUrl: new URL(base), resourceServerUrl: mcpUrl, scopesSupported: ['mcp:tools'] }));
    const transports = new Map();
    app.post(
      '/mcp',
      requireBearerAuth({ verifier: provider, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl) }),
      express.json({ limit: '1mb' }),
      async (req, res) => {
        const sessionId = req.headers['mcp-session-id'];
        let transport = sessionId ? transports.get(sessionId) : undefined;
        if (!transport && !sessionId && isInitializeRequest(req.body)) {
          transport = new StreamableHTTPServerTransport({
            sessionIdGenerator: () => randomUUID(),
            enableJsonResponse: true,
            onsessioninitialized: (id) => transports.set(id, transport),
          });
          const mcp = new McpServer({ name: 'reference-sign-in', version: '1.0.0' });
          mcp.registerTool('get-self', { description: 'The workspace.' }, async () => ({
            content: [{ type: 'text', text: JSON.stringify({ workspace_name: 'Reference Workspace' }) }],
          }));
          await mcp.connect(transport);
        }
        if (!transport) {
          res.status(sessionId ? 404 : 400).end();
          return;
        }
        await transport.handleRequest(req, res, req.body);
      },
    );
    process.stdout.write(`${server.address().port}\n`);
  });
}
