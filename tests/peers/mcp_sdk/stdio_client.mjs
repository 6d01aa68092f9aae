// An MCP client made with the official TypeScript SDK over standard streams, as an editor
// runs its server, for the stdio tests. It starts the program named after "--" (with the
// arguments that follow) as its server, initialises the session, calls one tool and prints
// one JSON line on standard output:
//
//   {"outcome": "result", "result": ...}      the call was answered
//   {"outcome": "error", "message": "..."}    the call failed (the server ended, or an error)
//   {"outcome": "hang"}                       nothing came within the deadline
//
//   node stdio_client.mjs --tool NAME [--arguments JSON] [--deadline-ms N] [--hold-ms N]
//                         -- PROGRAM ARGS...
//
// With --hold-ms the session stays open that long after the call was answered, as an editor
// keeps its server while it works.
// The server inherits this process's environment and standard error. The deadline is 20 s
// unless given.

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

function options(argv) {
  const split = argv.indexOf('--');
  const own = split < 0 ? argv : argv.slice(0, split);
  const value = (name, fallback) => {
    const at = own.indexOf(name);
    return at < 0 ? fallback : own[at + 1];
  };
  return {
    tool: value('--tool', 'lumetra_manage_repos'),
    arguments: JSON.parse(value('--arguments', '{}')),
    deadline: Number(value('--deadline-ms', '20000')),
    hold: Number(value('--hold-ms', '0')),
    command: split < 0 ? undefined : argv[split + 1],
    args: split < 0 ? [] : argv.slice(split + 2),
  };
}

function report(outcome) {
  process.stdout.write(`${JSON.stringify(outcome)}\n`);
}

const opts = options(process.argv.slice(2));
const transport = new StdioClientTransport({
  command: opts.command,
  args: opts.args,
  env: process.env,
  stderr: 'inherit',
});
const client = new Client({ name: 'stdio-peer', version: '1.0.0' });

const deadline = setTimeout(() => {
  report({ outcome: 'hang' });
  process.exit(0);
}, opts.deadline);

try {
  await client.connect(transport);
  const result = await client.callTool({ name: opts.tool, arguments: opts.arguments }, undefined, {
    timeout: opts.deadline * 2,
  });
  await new Promise((resolve) => setTimeout(resolve, opts.hold));
  report({ outcome: 'result', result });
} catch (error) {
  report({ outcome: 'error', message: String(error?.message ?? error) });
}
clearTimeout(deadline);
await transport.close().catch(() => {});
process.exit(0);
