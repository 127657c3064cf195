// An HTTP front for ledrix-mcp, for clients that speak MCP over HTTP (the
// conformance suite): each POST to /mcp is one message written as a line to
// one ledrix-mcp child; a request's answer, found by its id, is the reply
// body, anything else is answered 202. Listens on 127.0.0.1 only.
import http from 'node:http';
import { spawn } from 'node:child_process';

export async function startRelay(binary, env) {
  const child = spawn(binary, [], { env, stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = new Map();
  let buffered = '';
  child.stdout.on('data', (d) => {
    buffered += d;
    let i;
    while ((i = buffered.indexOf('\n')) >= 0) {
      const line = buffered.slice(0, i);
      buffered = buffered.slice(i + 1);
      const id = JSON.stringify(JSON.parse(line).id ?? null);
      const reply = waiting.get(id);
      if (reply) {
        waiting.delete(id);
        reply(line);
      }
    }
  });
  const local = (host) => /^(127\.0\.0\.1|localhost)(:\d+)?$/.test(host ?? '');
  const server = http.createServer((req, res) => {
    // A page elsewhere that names this port (DNS rebinding) is refused.
    const origin = req.headers.origin;
    if (!local(req.headers.host) || (origin && !local(origin.replace(/^http:\/\//, '')))) {
      res.writeHead(403).end();
      return;
    }
    if (req.method !== 'POST') {
      res.writeHead(405, { Allow: 'POST' }).end();
      return;
    }
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      let message;
      try {
        message = JSON.parse(body);
      } catch {
        res.writeHead(400, { 'Content-Type': 'application/json' })
          .end('{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}}');
        return;
      }
      const isRequest = message && typeof message === 'object' && 'method' in message && 'id' in message;
      if (isRequest) {
        waiting.set(JSON.stringify(message.id), (line) =>
          res.writeHead(200, { 'Content-Type': 'application/json' }).end(line));
      }
      child.stdin.write(JSON.stringify(message) + '\n');
      if (!isRequest) res.writeHead(202).end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}/mcp`,
    async close() {
      await new Promise((resolve) => server.close(resolve));
      const exited = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await exited;
    },
  };
}
